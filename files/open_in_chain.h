// The open of a file in the deepest directory of a DirChain, which a walk
// makes for every file it reads: OpenForReading with the trust the
// directory earned, and a refusal for want of descriptors (EMFILE, ENFILE)
// met by giving up directories the chain holds and trying again, as the
// chain does for its own opens. A file is then never lost because the
// chain held descriptors that a step or two up or down would have cost
// little to open again.
#ifndef FILES_OPEN_IN_CHAIN_H_
#define FILES_OPEN_IN_CHAIN_H_

#include <sys/types.h>

#include "files/dir_chain.h"
#include "files/safe_open.h"

namespace files {

// Opens `name` in the deepest directory of `chain`, whose descriptor the
// caller holds as `dir_fd` (what Deepest() handed out), for reading into
// *out, as OpenForReading(dir_fd, name, pseudo, dir_device, out, swaps)
// does, with swaps kOnlyByTrusted where only the trusted can change that
// directory's entries. Gives up the chain's other held directories one at
// a time while the open is refused for want of descriptors; `dir_fd` stays
// valid. False with errno as OpenForReading leaves it.
bool OpenInDeepest(DirChain* chain, int dir_fd, const char* name, PseudoFiles pseudo,
                   dev_t dir_device, OpenFile* out);

}  // namespace files

#endif  // FILES_OPEN_IN_CHAIN_H_
