// Table templates: one per table name, giving each column the format that its table builder
// leaves open.
#pragma once

#include <string_view>

#include "host/output/output_table.h"

namespace qrv::host {

struct TableTemplate;

// The template of this name, or null for a name the service does not know.
const TableTemplate* findTemplate(std::string_view name);

// The format a column gets from its template (common rules when the template is null or has no
// rule for it), or the default of the column's kind.
ColumnFormat templateFormat(const TableTemplate* tmpl, const TableColumn& column);

}  // namespace qrv::host
