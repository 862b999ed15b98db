// An EFFECT statement node built by hand, for option parses the parser cannot produce (empty
// lists, values its ranges refuse) and for the option routines on their own.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/parser.h"

namespace qrv::efttest {

struct OptionNode {
  OptionSlot slots[30]{};
  std::uint8_t bits[8]{};
  StmtNode node;
  std::deque<std::vector<double>> lists;
  std::deque<std::string> texts;

  OptionNode() {
    std::memcpy(node.stmtName, "EFFECT          ", kStmtNameWidth);
    node.options = slots;
    node.nOptions = 30;
    node.optionBits = bits;
    node.nOptionBits = 64;
  }
  OptionNode& number(int k, double v, std::uint8_t present = 1) {
    slots[k].present = present;
    slots[k].itemType = kItemNumber;
    slots[k].value.number = v;
    return *this;
  }
  OptionNode& list(int k, std::vector<double> values) {
    lists.push_back(std::move(values));
    slots[k].present = 1;
    slots[k].itemType = kItemNumberList;
    slots[k].value.list.count = static_cast<std::int32_t>(lists.back().size());
    slots[k].items = lists.back().empty() ? nullptr : lists.back().data();
    return *this;
  }
  OptionNode& text(int k, std::string t) {
    texts.push_back(std::move(t));
    slots[k].present = 1;
    slots[k].itemType = kItemText;
    slots[k].value.list.count = static_cast<std::int32_t>(texts.back().size() + 1);
    slots[k].items = texts.back().data();
    return *this;
  }
  OptionNode& bit(int k) {
    bits[k / 8] |= static_cast<std::uint8_t>(0x80 >> (k % 8));
    return *this;
  }
};

}  // namespace qrv::efttest
