// Shared by the tests that run the projects module on a data fixture: started the way the server
// starts it (the object hooks before the object layer, prj_init after the accounts), and stopped
// so that the hooks and globals are left as a process that never started it.
#pragma once

#include <gtest/gtest.h>

#include "obj.h"
#include "prj.h"
#include "prj_path.h"
#include "user_fixture.h"

namespace prjtest {

// Starts the data fixture with the projects module on it.
inline void start(usertest::Data &data) {
    prj_init_hooks();
    data.start();
    prj_init();
}

// Stops the module (also after the data fixture has ended) and clears every hook it set, with
// the reference upkeep's.
inline void stop() {
    prj_free();
    obj_on_sync = nullptr;
    obj_on_read_projects = nullptr;
    obj_on_save_projects = nullptr;
    obj_on_read_project = nullptr;
    obj_on_free_project = nullptr;
    obj_on_read_node = nullptr;
    obj_on_free_node = nullptr;
    obj_on_read_screen = nullptr;
    obj_on_read_schedule = nullptr;
    obj_on_create_project = nullptr;
    obj_on_create_node = nullptr;
    obj_on_write = nullptr;
    prj_on_need_build = nullptr;
    prj_nb = prj_nr = 0;
    prj_max_project_id = 0;
    save_counter = 0;
}

}  // namespace prjtest
