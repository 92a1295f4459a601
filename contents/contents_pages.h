#pragma once

// Gives back this process's pages of the embedded contents stream once the
// working directory is complete: the launcher stays the application's
// parent for its whole life, and would otherwise keep every page it read
// (the size of the payload; unreclaimable without swap when the deliverable
// lies on tmpfs) in its resident set. Only whole pages inside the stream are
// dropped; they are read-only mappings of the deliverable's file, which a
// later read would fault in again unchanged. Never fails.
void ReleaseEmbeddedContentsPages();
