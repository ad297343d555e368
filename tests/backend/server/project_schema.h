// Shared by the tests of projects with their live objects: the "schema.js" texts of a project's
// groups, nodes, gateways, screens, mimics and the other objects the editor works on, each with
// the accounts; one per set of types the tests need.
#pragma once

#include "group_schema.h"

namespace test {

// Projects (".project" folders in "/projects") with their folders "groups" (".group" objects)
// and "nodes" (".node" and ".gateway" objects at any depth), ".screen" and ".mimic" objects.
inline constexpr const char *kProjectSchema = TEST_SCHEMA(
    "project: {typedef: {ext: 'project', container: 'folder', parents: "
    "['projects']}}," TEST_SCHEMA_GROUPS
    "nodes: {typedef: {name: 'nodes', parents: ['project']}},"
    "node: {typedef: {ext: 'node', container: 'folder'}},"
    "gateway: {typedef: {ext: 'gateway', container: 'folder'}},"
    "screen: {typedef: {ext: 'screen', container: 'folder'}},"
    "mimic: {typedef: {ext: 'mimic', container: 'folder'}},");

// What the editor writes: ".node" and ".schedule" objects, ".group" objects anywhere and ".txt"
// file objects in any project.
inline constexpr const char *kEditSchema =
    TEST_SCHEMA(TEST_SCHEMA_PROJECT
                "node: {typedef: {ext: 'node', container: 'folder'}},"
                "schedule: {typedef: {ext: 'schedule', container: 'folder'}},"
                "group: {typedef: {ext: 'group', container: 'folder'}},"
                "file: {typedef: {ext: 'txt', container: 'file'}},");

// What the editor reads, with the interfaces a search looks for: projects, ".node" objects and
// ".screen" file objects each with one, and a project's folder "groups".
inline constexpr const char *kReadSchema = TEST_SCHEMA(
    "project: {typedef: {container: 'folder', parents: ['projects']}, interface: "
    "'project'}," TEST_SCHEMA_GROUPS
    "node: {typedef: {ext: 'node', container: 'folder'}, interface: 'node'},"
    "screen: {typedef: {ext: 'screen', container: 'file'}, interface: 'screen'},");

// The references between objects: ".node" objects (with the type's icon "n.svg"), the
// ".prototype" objects they are built from, ".mimic" objects and the ".screen" objects that use
// them, and a project's folder "groups".
inline constexpr const char *kReferenceSchema =
    TEST_SCHEMA(TEST_SCHEMA_PROJECT TEST_SCHEMA_GROUPS
                "node: {typedef: {ext: 'node', container: 'folder'}, icon: 'n.svg'},"
                "prototype: {typedef: {ext: 'prototype', container: 'folder'}},"
                "mimic: {typedef: {ext: 'mimic', container: 'folder'}},"
                "screen: {typedef: {ext: 'screen', container: 'folder'}},");

// The references that a move or a delete rewrites: ".node", ".screen", ".mimic", ".proto" and
// ".group" objects anywhere in a project.
inline constexpr const char *kSyncSchema =
    TEST_SCHEMA(TEST_SCHEMA_PROJECT
                "node: {typedef: {ext: 'node', container: 'folder'}},"
                "screen: {typedef: {ext: 'screen', container: 'folder'}},"
                "mimic: {typedef: {ext: 'mimic', container: 'folder'}},"
                "prototype: {typedef: {ext: 'proto', container: 'folder'}},"
                "group: {typedef: {ext: 'group', container: 'folder'}},");

// A project's derived state: ".node" and ".gw" objects that need a build of the variables when
// they change, ".screen", ".mimic", ".proto" and ".schedule" objects.
inline constexpr const char *kBuildSchema =
    TEST_SCHEMA(TEST_SCHEMA_PROJECT
                "node: {typedef: {ext: 'node', container: 'folder'}, need_build: true},"
                "gateway: {typedef: {ext: 'gw', container: 'folder'}, need_build: true},"
                "screen: {typedef: {ext: 'screen', container: 'folder'}},"
                "mimic: {typedef: {ext: 'mimic', container: 'folder'}},"
                "prototype: {typedef: {ext: 'proto', container: 'folder'}},"
                "schedule: {typedef: {ext: 'schedule', container: 'folder'}},");

}  // namespace test
