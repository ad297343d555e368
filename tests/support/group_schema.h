// Shared by the group tests and benchmarks: a "schema.js" with the types a project with groups and
// nodes and the accounts need, for data directories made on the fly.
#pragma once

namespace test {

// Projects with their folders "groups" (".group" objects) and "nodes" (".node" objects), and
// "/users" with ".user" objects, each made with its folder "sessions" of ".session" files.
inline constexpr const char *kGroupSchema =
    "var schema = {types: {"
    "default: {icon: 'f'},"
    "projects: {typedef: {name: 'projects', container: 'folder'}},"
    "project: {typedef: {container: 'folder', parents: ['projects']}},"
    "groups: {typedef: {name: 'groups', parents: ['project']}},"
    "group: {typedef: {ext: 'group', container: 'folder', parents: ['groups']}},"
    "nodes: {typedef: {name: 'nodes', parents: ['project']}},"
    "node: {typedef: {ext: 'node', container: 'folder'}},"
    "user: {typedef: {ext: 'user', container: 'folder'}, fill: ['sessions']},"
    "session: {typedef: {ext: 'session', container: 'file'}}"
    "}};";

}  // namespace test
