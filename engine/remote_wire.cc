/*
 * Packs two string lists into one text and reads them back in the same order, so both functions
 * must change together.
 */
#include "engine/remote_wire.h"

namespace payload {
namespace remote_wire {

std::string ListingRulesText(const std::vector<std::string>& patterns,
                             const std::vector<std::string>& parts) {
  std::string text;
  Writer out(&text);
  for (const std::vector<std::string>* list : {&patterns, &parts}) {
    out.Put<uint32_t>(static_cast<uint32_t>(list->size()));
    for (const std::string& item : *list) out.PutString(item);
  }
  return text;
}

bool ReadListingRules(std::string_view text, std::vector<std::string>* patterns,
                      std::vector<std::string>* parts) {
  Reader in(text);
  for (std::vector<std::string>* list : {patterns, parts}) {
    list->clear();
    // Each string takes at least its 4-byte length, so a count of 3 with 11 bytes left fails.
    const uint32_t count = in.GetCount(4);
    for (uint32_t i = 0; i < count && in.ok(); ++i) list->push_back(in.GetString());
  }
  // Leftover bytes fail too, and the lists may then hold strings already read.
  return in.ok() && in.at_end();
}

}  // namespace remote_wire
}  // namespace payload
