// Reference upkeep over a fixture project on a real data directory: moves and deletions through
// the file database, as the write methods make them, and the documents as they are stored after.
#include "obj_sync.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fdb.h"
#include "file.h"
#include "obj.h"
#include "prj.h"
#include "prj_fixture.h"
#include "prj_path.h"
#include "project_schema.h"
#include "user.h"
#include "user_fixture.h"

namespace {

// Project "plant" refers to its own objects from every kind of document; project "other" holds
// the same names, so that a reference there must stay as it is.
const std::pair<const char *, const char *> kFiles[] = {
    {"projects/plant/@prop.json",
     R"({"id":1,"custom_screen1":"main.screen","custom_screen2":"sub/s.screen",)"
     R"("custom_screen3":"other.screen"})"},
    {"projects/plant/@access.json",
     R"({"view":{"groups":["ops.group","eng.group","ops.group"]},"edit":{"groups":["eng.group"]}})"},
    {"projects/plant/screens/main.screen/@prop.json",
     R"({"desktop_mimic":"tank.mimic","mobile_mimic":"pump.mimic"})"},
    {"projects/plant/screens/sub/s.screen/@prop.json", R"({"desktop_mimic":"pump.mimic"})"},
    {"projects/plant/mimics/tank.mimic/@prop.json", "{}"},
    {"projects/plant/mimics/pump.mimic/@prop.json", "{}"},
    {"projects/plant/prototypes/valve.proto/@prop.json", R"({"mobile_mimic":"tank.mimic"})"},
    {"projects/plant/nodes/n1.node/@prop.json", R"({"id":1,"prototype":"valve.proto"})"},
    {"projects/plant/nodes/n1.node/@access.json", R"({"exec":{"groups":["ops.group"]}})"},
    {"projects/plant/nodes/n2.node/@prop.json", R"({"id":2,"prototype":"other.proto"})"},
    {"projects/plant/nodes/n3.node/@access.json", R"(["ops.group"])"},
    {"projects/plant/groups/ops.group/@prop.json", R"({"users":["ann","bob","ann"]})"},
    {"projects/plant/groups/eng.group/@prop.json", R"({"users":["bob"]})"},
    {"projects/other/@prop.json", R"({"id":2,"custom_screen1":"main.screen"})"},
    {"projects/other/@access.json", R"({"view":{"groups":["ops.group"]}})"},
    {"projects/other/nodes/n9.node/@prop.json", R"({"id":7})"},
    {"projects/other/groups/ops.group/@prop.json", R"({"users":["ann"]})"},
    {"users/ann.user/@prop.json", R"({"home_project":"plant"})"},
    {"users/bob.user/@prop.json", R"({"home_project":"other"})"},
};

// Each test starts from a fresh data directory holding every file of kFiles. Moves and deletions
// then go through the shared fdb, and the tests read the stored documents back as text.
class ObjSync : public testing::Test {
   protected:
    // The files are written before prjtest::start, so the projects, groups and users in kFiles are
    // on disk when it starts. The sync hooks are installed before that start, and obj_sync_reset
    // runs only after it.
    void SetUp() override {
        data_ = std::make_unique<usertest::Data>(test::kSyncSchema);
        for (const auto &[name, content] : kFiles) data_->write(name, content);
        obj_sync_init_hooks();
        prjtest::start(*data_);
        obj_sync_reset();
    }
    void TearDown() override {
        data_.reset();
        prjtest::stop();
    }

    std::string read(const std::string &name) { return data_->read(name); }
    // Moves through the global file database, as the write methods do; 0 means the move itself
    // succeeded, whatever became of the references.
    static int move(const char *from, const char *to) { return fdb_move_obj(&fdb, from, to); }

    std::unique_ptr<usertest::Data> data_;
};

// Screen references are paths below the project's screens folder. Renaming folder "sub" to "deep"
// turns "sub/s.screen" into "deep/s.screen", while "other.screen", which names no existing screen,
// is left alone.
TEST_F(ObjSync, ScreensFollowTheirMovesWithinTheProject) {
    ASSERT_EQ(0, move("/projects/plant/screens/sub", "/projects/plant/screens/deep"));
    EXPECT_EQ(R"({"id":1,"custom_screen1":"main.screen","custom_screen2":"deep/s.screen",)"
              R"("custom_screen3":"other.screen"})",
              read("projects/plant/@prop.json"));
    ASSERT_EQ(0, move("/projects/plant/screens/main.screen", "/projects/plant/screens/top.screen"));
    EXPECT_EQ(R"({"id":1,"custom_screen1":"top.screen","custom_screen2":"deep/s.screen",)"
              R"("custom_screen3":"other.screen"})",
              read("projects/plant/@prop.json"));
    // The other project names a screen of the same name of its own: untouched.
    EXPECT_EQ(R"({"id":2,"custom_screen1":"main.screen"})", read("projects/other/@prop.json"));
    // A deleted screen's reference becomes null; the member stays in the document, in its place.
    ASSERT_EQ(0, obj_delete("/projects/plant/screens/top.screen"));
    EXPECT_EQ(R"({"id":1,"custom_screen1":null,"custom_screen2":"deep/s.screen",)"
              R"("custom_screen3":"other.screen"})",
              read("projects/plant/@prop.json"));
    // An empty list means every document that needed a rewrite was written.
    EXPECT_STREQ("", obj_sync_failures());
}

// Mimics are named by the screens' desktop_mimic and mobile_mimic and by the prototypes'
// mobile_mimic, all by their bare name.
TEST_F(ObjSync, MimicsInScreensAndPrototypes) {
    ASSERT_EQ(0, move("/projects/plant/mimics/tank.mimic", "/projects/plant/mimics/big.mimic"));
    EXPECT_EQ(R"({"desktop_mimic":"big.mimic","mobile_mimic":"pump.mimic"})",
              read("projects/plant/screens/main.screen/@prop.json"));
    EXPECT_EQ(R"({"mobile_mimic":"big.mimic"})",
              read("projects/plant/prototypes/valve.proto/@prop.json"));
    ASSERT_EQ(0, obj_delete("/projects/plant/mimics/pump.mimic"));
    EXPECT_EQ(R"({"desktop_mimic":"big.mimic","mobile_mimic":null})",
              read("projects/plant/screens/main.screen/@prop.json"));
    EXPECT_EQ(R"({"desktop_mimic":null})", read("projects/plant/screens/sub/s.screen/@prop.json"));
    // Into another project: the old project's references go, the new one is not searched.
    ASSERT_EQ(0, move("/projects/plant/mimics/big.mimic", "/projects/other/big.mimic"));
    // The prototype's reference to big.mimic is nulled as if the mimic were deleted, because it
    // has left the project.
    EXPECT_EQ(R"({"mobile_mimic":null})", read("projects/plant/prototypes/valve.proto/@prop.json"));
}

// n2 names "other.proto", which matches no prototype here, so neither the rename nor the deletion
// touches it.
TEST_F(ObjSync, PrototypesInNodes) {
    ASSERT_EQ(
        0, move("/projects/plant/prototypes/valve.proto", "/projects/plant/prototypes/v2.proto"));
    EXPECT_EQ(R"({"id":1,"prototype":"v2.proto"})",
              read("projects/plant/nodes/n1.node/@prop.json"));
    EXPECT_EQ(R"({"id":2,"prototype":"other.proto"})",
              read("projects/plant/nodes/n2.node/@prop.json"));
    ASSERT_EQ(0, obj_delete("/projects/plant/prototypes/v2.proto"));
    EXPECT_EQ(R"({"id":1,"prototype":null})", read("projects/plant/nodes/n1.node/@prop.json"));
}

// Every occurrence in a groups array is renamed, duplicates included, so ops.group listed twice
// becomes crew.group twice.
TEST_F(ObjSync, GroupsInAccessRules) {
    ASSERT_EQ(0, move("/projects/plant/groups/ops.group", "/projects/plant/groups/crew.group"));
    EXPECT_EQ(R"({"view":{"groups":["crew.group","eng.group","crew.group"]},)"
              R"("edit":{"groups":["eng.group"]}})",
              read("projects/plant/@access.json"));
    EXPECT_EQ(R"({"exec":{"groups":["crew.group"]}})",
              read("projects/plant/nodes/n1.node/@access.json"));
    // Not an object: left as it is; another project's rules stay.
    EXPECT_EQ(R"(["ops.group"])", read("projects/plant/nodes/n3.node/@access.json"));
    EXPECT_EQ(R"({"view":{"groups":["ops.group"]}})", read("projects/other/@access.json"));
    // A deleted group is removed from the arrays rather than nulled. Both copies go, leaving
    // ["eng.group"], and n1's only entry goes, leaving an empty array.
    ASSERT_EQ(0, obj_delete("/projects/plant/groups/crew.group"));
    EXPECT_EQ(R"({"view":{"groups":["eng.group"]},"edit":{"groups":["eng.group"]}})",
              read("projects/plant/@access.json"));
    EXPECT_EQ(R"({"exec":{"groups":[]}})", read("projects/plant/nodes/n1.node/@access.json"));
}

// Rules without a value, which the tokenizer accepts, are kept as they stand; the rules after them
// are still rewritten, and nothing is read beyond the document's tokens.
TEST_F(ObjSync, AccessRulesWithoutValue) {
    // Each pair is the rules before the move and the expected rules after it: a rule without a
    // value first, one last, and two in a row at the end.
    const std::pair<const char *, const char *> cases[] = {
        {R"({"view","exec":{"groups":["ops.group"]}})",
         R"({"view","exec":{"groups":["crew.group"]}})"},
        {R"({"exec":{"groups":["ops.group"]},"edit"})",
         R"({"exec":{"groups":["crew.group"]},"edit"})"},
        {R"({"exec":{"groups":["ops.group","eng.group"]},"view","edit"})",
         R"({"exec":{"groups":["crew.group","eng.group"]},"view","edit"})"},
    };
    // Each case goes to its own node, so a single move rewrites all three. The static_assert keeps
    // the two arrays the same length, since they are indexed together.
    const char *nodes[] = {"n1", "n2", "n3"};
    static_assert(std::size(nodes) == std::size(cases));
    for (size_t k = 0; k < std::size(cases); k++) {
        const std::string path = std::string("/projects/plant/nodes/") + nodes[k] + ".node";
        // Replaces the node's access document outright; n3 held an array before, which is not an
        // object.
        ASSERT_EQ(0, obj_write(obj(path.c_str()), "@access.json", cases[k].first, 0));
    }
    ASSERT_EQ(0, move("/projects/plant/groups/ops.group", "/projects/plant/groups/crew.group"));
    for (size_t k = 0; k < std::size(cases); k++) {
        SCOPED_TRACE(cases[k].first);
        EXPECT_EQ(cases[k].second,
                  read(std::string("projects/plant/nodes/") + nodes[k] + ".node/@access.json"));
    }
    EXPECT_STREQ("", obj_sync_failures());
}

// Groups name their users by login, the title of the user object.
TEST_F(ObjSync, UsersInGroupsOfEveryProject) {
    // A user's login, the title of ann.user, is renamed in the groups of both projects, every
    // duplicate included.
    ASSERT_EQ(0, move("/users/ann.user", "/users/anna.user"));
    EXPECT_EQ(R"({"users":["anna","bob","anna"]})",
              read("projects/plant/groups/ops.group/@prop.json"));
    EXPECT_EQ(R"({"users":["anna"]})", read("projects/other/groups/ops.group/@prop.json"));
    // Deleting bob removes his entries, leaving eng.group with an empty users array.
    ASSERT_EQ(0, obj_delete("/users/bob.user"));
    EXPECT_EQ(R"({"users":["anna","anna"]})", read("projects/plant/groups/ops.group/@prop.json"));
    EXPECT_EQ(R"({"users":[]})", read("projects/plant/groups/eng.group/@prop.json"));
}

// Home projects are checked both in the loaded user records and in the stored user documents.
TEST_F(ObjSync, ProjectsAsHomeProjects) {
    ASSERT_EQ(0, move("/projects/plant", "/projects/works"));
    EXPECT_STREQ("works", user("ann")->home_project);
    EXPECT_STREQ("other", user("bob")->home_project);
    EXPECT_NE(std::string::npos,
              read("users/ann.user/@prop.json").find("\"home_project\":\"works\""));
    // Unlike a deleted screen's null member, a deleted home project disappears from the user's
    // document entirely, and the in-memory value becomes nullptr.
    ASSERT_EQ(0, obj_delete("/projects/other"));
    EXPECT_EQ(nullptr, user("bob")->home_project);
    EXPECT_EQ(std::string::npos, read("users/bob.user/@prop.json").find("home_project"));
}

// A renamed project moves with all its documents: the references inside name objects by their
// place within the project, so each stays as it was, and nothing is written at the old paths.
TEST_F(ObjSync, ARenamedProjectKeepsItsReferences) {
    // Collects the plant files' contents in kFiles order; the second loop walks kFiles in the same
    // order, so before[i] pairs with the file it was read from.
    std::vector<std::string> before;
    for (const auto &[name, content] : kFiles)
        if (strncmp(name, "projects/plant/", 15) == 0) before.push_back(read(name));
    ASSERT_EQ(0, move("/projects/plant", "/projects/works"));
    EXPECT_STREQ("", obj_sync_failures());
    size_t i = 0;
    for (const auto &[name, content] : kFiles) {
        if (strncmp(name, "projects/plant/", 15) != 0) continue;
        // name + 15 drops that prefix, so "projects/plant/@prop.json" is read back as
        // "projects/works/@prop.json".
        const std::string moved = std::string("projects/works/") + (name + 15);
        EXPECT_EQ(before[i++], read(moved)) << moved;
    }
}

// Within plant the node keeps id 2 under its new name. Moved into other, whose only node n9 has id
// 7, the node is expected to read id 8.
TEST_F(ObjSync, NodesTakeANewIdOnlyInAnotherProject) {
    ASSERT_EQ(0, move("/projects/plant/nodes/n2.node", "/projects/plant/nodes/n5.node"));
    EXPECT_EQ(R"({"id":2,"prototype":"other.proto"})",
              read("projects/plant/nodes/n5.node/@prop.json"));
    ASSERT_EQ(0, move("/projects/plant/nodes/n5.node", "/projects/other/nodes/n5.node"));
    EXPECT_NE(std::string::npos, read("projects/other/nodes/n5.node/@prop.json").find("\"id\":8"));
}

// A document that cannot be rewritten stays whole as it was, the others are still rewritten,
// and the failure is reported.
TEST_F(ObjSync, AFailedRewriteLeavesTheDocumentAndIsReported) {
    // Every file step named "write" fails with EIO while this move runs. The hook is cleared right
    // after, so the reads below and the teardown write normally.
    file_on_step = [](const char *step) { return strcmp(step, "write") == 0 ? EIO : 0; };
    const int rc = move("/projects/plant/mimics/tank.mimic", "/projects/plant/mimics/big.mimic");
    file_on_step = nullptr;
    // The object move succeeds even though no reference could be rewritten.
    ASSERT_EQ(0, rc);
    EXPECT_EQ(R"({"desktop_mimic":"tank.mimic","mobile_mimic":"pump.mimic"})",
              read("projects/plant/screens/main.screen/@prop.json"));
    EXPECT_EQ(R"({"mobile_mimic":"tank.mimic"})",
              read("projects/plant/prototypes/valve.proto/@prop.json"));
    // The failures are listed as object paths of the documents, joined with ", ", the screen's
    // before the prototype's.
    EXPECT_STREQ(
        "/projects/plant/screens/main.screen/@prop.json, "
        "/projects/plant/prototypes/valve.proto/@prop.json",
        obj_sync_failures());
}

}  // namespace
