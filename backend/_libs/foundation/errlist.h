// errlist: the error index file "errors.json" beside the executable, which lists every
// registered own code (2000-7999) with its name so that sibling processes and the front end can
// show names and descriptions. Descriptions are written by hand into the file; errlist keeps
// them for every code that is still registered. The names come from the registry (err.h).
#pragma once

// Rewrites "errors.json" beside the executable (errlist_file of file_here("errors.json")).
// Called once at start, after every module has registered its block. A failure is not
// reported: the program goes on without an up-to-date index.
void errlist();

// The same on a given path. The new text is a compact JSON array of
// {"name":..., "code":...[, "desc":...]} for every code from errmin to errmax that errexst
// knows, in ascending order; "desc" is the old file's member for the same code text, written
// back as compact JSON. The file is written only when the SHA-256 of the new text differs from
// the old file's (or there is no old file): then it replaces the file whole (file_replace), so
// readers see the old or the new file whole, and a symbolic link at the path keeps pointing to
// the file it names, which is the one replaced. Returns 0 when the file is up to date (written or
// left untouched), else the errno of the failed step; the path is then left as it was.
int errlist_file(const char *path);
