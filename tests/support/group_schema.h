// Shared by the tests and benchmarks that make data directories on the fly: the frame of every
// "schema.js" they write, and the one of a project with groups and nodes and the accounts.
#pragma once

// A "schema.js" text of the given type entries (each "name: {...}," with its comma) between the
// types every data directory has: the default, the folder "projects", and "/users" with ".user"
// objects, each made with its folder "sessions" of ".session" files. String literals only, so
// that every schema stays one constant text.
#define TEST_SCHEMA(types)                                                     \
    "var schema = {types: {"                                                   \
    "default: {icon: 'f'},"                                                    \
    "projects: {typedef: {name: 'projects', container: 'folder'}}," types      \
    "user: {typedef: {ext: 'user', container: 'folder'}, fill: ['sessions']}," \
    "session: {typedef: {ext: 'session', container: 'file'}}"                  \
    "}};"

// Any folder in "projects" is a project.
#define TEST_SCHEMA_PROJECT "project: {typedef: {container: 'folder', parents: ['projects']}},"
// A project's folder "groups" of ".group" objects.
#define TEST_SCHEMA_GROUPS                                       \
    "groups: {typedef: {name: 'groups', parents: ['project']}}," \
    "group: {typedef: {ext: 'group', container: 'folder', parents: ['groups']}},"

namespace test {

// Projects and the accounts, nothing else.
inline constexpr const char *kAccountsSchema = TEST_SCHEMA(TEST_SCHEMA_PROJECT);

// Projects with their folders "groups" (".group" objects) and "nodes" (".node" objects), and
// the accounts.
inline constexpr const char *kGroupSchema =
    TEST_SCHEMA(TEST_SCHEMA_PROJECT TEST_SCHEMA_GROUPS
                "nodes: {typedef: {name: 'nodes', parents: ['project']}},"
                "node: {typedef: {ext: 'node', container: 'folder'}},");

}  // namespace test
