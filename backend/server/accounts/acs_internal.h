// Internal helpers of the access module, shared by its decisions (acs.cpp) and its group records
// (acs_group.cpp). No other module includes this header.
#pragma once

// Whether one of the null-terminated names (a rule's "groups"; null for none) is that of a
// damaged group (GROUP_F_DAMAGED) in the "groups" folder of the project at project_path, each
// group's record read or re-read first. "*", names of groups that are not there and names that
// are no single path component count as no damaged group.
bool acs_names_damaged_group(const char *project_path, const char *const *names);
