// Shared by the tests of projects with their live objects: a "schema.js" with the types of a
// project's groups, nodes, gateways, screens and mimics, and of the accounts.
#pragma once

namespace test {

// Projects (".project" folders in "/projects") with their folders "groups" (".group" objects)
// and "nodes" (".node" and ".gateway" objects at any depth), ".screen" and ".mimic" objects, and
// "/users" with ".user" objects, each made with its folder "sessions" of ".session" files.
inline constexpr const char *kProjectSchema =
    "var schema = {types: {"
    "default: {icon: 'f'},"
    "projects: {typedef: {name: 'projects', container: 'folder'}},"
    "project: {typedef: {ext: 'project', container: 'folder', parents: ['projects']}},"
    "groups: {typedef: {name: 'groups', parents: ['project']}},"
    "group: {typedef: {ext: 'group', container: 'folder', parents: ['groups']}},"
    "nodes: {typedef: {name: 'nodes', parents: ['project']}},"
    "node: {typedef: {ext: 'node', container: 'folder'}},"
    "gateway: {typedef: {ext: 'gateway', container: 'folder'}},"
    "screen: {typedef: {ext: 'screen', container: 'folder'}},"
    "mimic: {typedef: {ext: 'mimic', container: 'folder'}},"
    "user: {typedef: {ext: 'user', container: 'folder'}, fill: ['sessions']},"
    "session: {typedef: {ext: 'session', container: 'file'}}"
    "}};";

}  // namespace test
