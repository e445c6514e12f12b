#include "api/access_field.h"

#include "common/text.h"

namespace pf {

namespace {

std::optional<std::vector<std::string>> trimmedList(const Record& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  std::vector<std::string> entries;
  for (const auto& entry : *it)
    entries.emplace_back(trimSpace(entry.get_ref<const std::string&>()));
  return entries;
}

}  // namespace

AccessField readAccessField(const Record& record) {
  AccessField read;
  read.allow = trimmedList(record, "allowList");
  read.deny = trimmedList(record, "denyList");
  if (read.allow || read.deny) read.refusal = checkAccessLists(read.lists());
  return read;
}

}  // namespace pf
