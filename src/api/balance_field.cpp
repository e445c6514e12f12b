#include "api/balance_field.h"

#include <string>

namespace pf {

BalanceField readBalanceField(const Record& record) {
  BalanceField read;
  auto it = record.find("balance");
  if (it == record.end()) return read;
  read.balance = parseBalance(it->get<std::string>());
  if (!read.balance) read.refusal = kMsgInvalidBalance;
  return read;
}

}  // namespace pf
