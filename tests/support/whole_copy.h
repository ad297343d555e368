// A copy of an object tree of the file database run to its end in one call, through the copy
// the server runs (fdb_copy_begin, fdb_copy_step, fdb_copy_commit), for tests that need a copy
// made and not the slices it is made in.
#pragma once

#include "fdb.h"

namespace test {

// Copies from to to one object a step, as the slices of a busy pass take it, and commits. 0 with
// the copy whole at to; else fdb_copy_begin's refusal (nothing begun) or the commit's code
// (nothing of the copy left, its holds given back).
inline int whole_copy(fdb_store *db, const char *from, const char *to) {
    fdb_copy_job *job = nullptr;
    if (const int rc = fdb_copy_begin(db, from, to, &job); rc != 0) return rc;
    while (fdb_copy_step(db, job, 0) != 0) {
    }
    return fdb_copy_commit(db, job);
}

}  // namespace test
