/*
 * Repeats one open, each retry paid for by a directory the chain gives up, until it succeeds,
 * fails otherwise or nothing is left to give.
 */
#include "files/open_in_chain.h"

#include <errno.h>

namespace files {

bool OpenInDeepest(DirChain* chain, int dir_fd, const char* name, PseudoFiles pseudo,
                   dev_t dir_device, OpenFile* out) {
  const EntrySwaps swaps = chain->only_trusted_change(chain->depth()) ? EntrySwaps::kOnlyByTrusted
                                                                      : EntrySwaps::kByAnyone;
  for (;;) {
    if (OpenForReading(dir_fd, name, pseudo, dir_device, out, swaps)) return true;
    if (errno != EMFILE && errno != ENFILE) return false;
    // Kept so the caller sees the open's refusal, whatever GiveUpHeld does to errno.
    const int saved = errno;
    if (!chain->GiveUpHeld()) {
      errno = saved;
      return false;
    }
  }
}

}  // namespace files
