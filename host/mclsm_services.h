// Host side of the multiple-comparison services: the task's remote-link record, which tests set.
#pragma once

#include "platform/mclsm.h"

namespace qrv {

// The remote-link record that xytngp gives for "_GCB_RLINK" (null: none). Not owned.
void setRemoteLink(const RemoteLink* link);

}  // namespace qrv
