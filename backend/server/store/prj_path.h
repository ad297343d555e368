// prj_path: what the modules below the projects need of them: the path function by which every
// module finds a path's project, and the need-build and need-refresh flags that the object layer
// raises after changes of objects whose type asks for them and the periodic pass reads. Owns its
// static path buffer and the flags. Reads no record, so the object layer and the access
// decisions can use it; the projects module (prj.h) builds on it.
#pragma once

#include <cstdint>

// The need-build flag (1 while a build of the variables is due); set through prj_need_build.
extern uint8_t prj_nb;
// The need-refresh flag (1 while a "refresh_interface" broadcast is due); set through
// prj_need_refresh, cleared by the refresh routine (routine.h) when it broadcasts.
extern uint8_t prj_nr;
// 1 while the builder service builds the variables: every database write of the API is refused.
// Set and cleared by the builder's signals, cleared too when its link drops.
extern uint8_t prj_building;

// The project path of an object path beginning "/projects/": the path up to the next "/" after
// "/projects/" (the whole path when there is none), in a 4096-byte buffer of its own that the
// next call overwrites. Null for any other path and for null.
const char *prj_path(const char *path);
// The whole need-build behaviour (compare with the stored flag, write it, announce it), set by
// the projects module at start (prj_init_hooks, prj.h); it receives the flag (0 or 1) and returns
// 0 or the code of a failed write. Null until then.
extern int (*prj_on_need_build)(int flag);

// Sets or clears the need-build flag: prj_on_need_build when set, else prj_nb alone (0). Returns
// the hook's result.
int prj_need_build(int flag);
// Sets or clears the need-refresh flag (prj_nr).
void prj_need_refresh(int flag);
