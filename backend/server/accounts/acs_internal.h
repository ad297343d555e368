// Internal helpers of the access module, shared by its decisions (acs.cpp) and its group records
// (acs_group.cpp). No other module includes this header.
#pragma once

// Whether one of the null-terminated names (a rule's "groups"; null for none) is that of a
// damaged group (GROUP_F_DAMAGED) in the "groups" folder of the project at project_path, each
// group's record read or re-read first. "*", names of groups that are not there and names that
// are no single path component count as no damaged group.
bool acs_names_damaged_group(const char *project_path, const char *const *names);

namespace acs_detail {

// Forgets every decision kept on the nodes of the variable table (acs_node): the first step of
// every drop of the decisions, so that the next one reads the tree, rules and groups as they are.
void forget_node_decisions();

}  // namespace acs_detail
