// Mesh and mesh member values: flags that make fields absent, equality
// (allocator identity counts, the skip counter does not), whole-list
// replacement, and values that stay valid when copies fail.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "QelMesh.h"
#include "QelSignalingTestSupport.h"

namespace
{

// The default for the helpers below. Values built with it share one allocator, which they need in
// order to compare equal.
QelAllocator* Alloc()
{
    return xmltest::Allocator();
}

// Owns the strings and vectors a case builds.
struct Strings
{
    std::vector<QelString> texts;
    QelVector_QelString list;
    explicit Strings(const std::vector<const char*>& items, QelAllocator* a = Alloc())
    {
        QelVector_QelStringConstructDefault(&list, a);
        for (const char* item : items)
        {
            QelString s;
            QelStringConstructCStr(&s, item, a);
            EXPECT_TRUE(QelVector_QelStringPushBack(&list, &s));
            QelStringDestruct(&s);
        }
    }
    // Releases the list at the end of the scope, so a mesh or member that received it must hold
    // its own copy by then.
    ~Strings() { QelVector_QelStringDestruct(&list); }
    // Copying is deleted because two owners of the same list would destruct it twice.
    Strings(const Strings&) = delete;
    Strings& operator=(const Strings&) = delete;
};

// Owns a member list for one scope. Each id also serves as the member's name, and the two URIs are
// the same for all, so members built from the same id are equal.
struct Members
{
    QelVector_QelMeshMember list;
    explicit Members(const std::vector<std::string>& ids, QelAllocator* a = Alloc())
    {
        QelVector_QelMeshMemberConstructDefault(&list, a);
        for (const std::string& id : ids)
        {
            QelString text;
            QelStringConstructCStr(&text, id.c_str(), a);
            Strings uris({"ravu:c1", "ravu:c2"}, a);
            QelMeshMember member;
            EXPECT_NE(nullptr, QelMeshMemberConstruct(&member, &text, &uris.list, &text, a));
            EXPECT_TRUE(QelVector_QelMeshMemberPushBack(&list, &member));
            // The member goes before the strings it was built from, and the entry in the list
            // outlives them all.
            QelMeshMemberDestruct(&member);
            QelStringDestruct(&text);
        }
    }
    ~Members() { QelVector_QelMeshMemberDestruct(&list); }
    Members(const Members&) = delete;
    Members& operator=(const Members&) = delete;
};

// Owns one mesh for a scope. A case may destruct and rebuild value in place, as long as a live
// mesh is there when the destructor runs.
struct Mesh
{
    QelMesh value;
    explicit Mesh(const char* id = "m1", QelAllocator* a = Alloc())
    {
        EXPECT_NE(nullptr, QelMeshConstructCStr(&value, id, a));
    }
    ~Mesh() { QelMeshDestruct(&value); }
    Mesh(const Mesh&) = delete;
    Mesh& operator=(const Mesh&) = delete;
};

TEST(QelMesh, ValueCases)
{
    // Declared outside the loop so that it outlives the mesh that one of the cases rebuilds on it.
    QelTestAllocator other;
    const struct
    {
        const char* name;
        std::function<void(QelMesh*, QelMesh*)> setUp; // a and b start as "m1", alike
        bool equal;
    } cases[] = {
        {"built alike", [](QelMesh*, QelMesh*) {}, true},
        {"skip counters differ", [](QelMesh* a, QelMesh*) { QelMeshIncrementSkip(a); }, true},
        {"other allocator",
         [&](QelMesh* a, QelMesh*)
         {
             // The old mesh must be destructed before its storage is constructed again, or its
             // memory would be lost. The Mesh wrapper later destructs the new one.
             QelMeshDestruct(a);
             QelMeshConstructCStr(a, "m1", other.Get());
         },
         false},
        {"gateway on one side", [](QelMesh* a, QelMesh*) { QelMeshSetGatewayCStr(a, "ravu:g"); },
         false},
        {"empty gateway against none", [](QelMesh* a, QelMesh*) { QelMeshSetGatewayCStr(a, ""); },
         false},
        {"gateway set and cleared on one side",
         [](QelMesh* a, QelMesh*)
         {
             QelMeshSetGatewayCStr(a, "ravu:g");
             // Null removes the gateway, so the mesh equals one that never had it. An empty
             // string, as in the case before, counts as a gateway.
             QelMeshSetGatewayCStr(a, nullptr);
         },
         true},
        {"empty added list against none",
         [](QelMesh* a, QelMesh*)
         {
             // A list without entries is still a list: passing it makes the added field present,
             // while null would leave it absent.
             Members none({});
             QelMeshModifyRoster(a, &none.list, nullptr);
         },
         false},
        {"same lists",
         [](QelMesh* a, QelMesh* b)
         {
             Members added({"f1", "f2"});
             Strings removed({"f3"});
             QelMeshModifyRoster(a, &added.list, &removed.list);
             QelMeshModifyRoster(b, &added.list, &removed.list);
         },
         true},
        {"removed lists differ",
         [](QelMesh* a, QelMesh* b)
         {
             Strings one({"f3"}), two({"f4"});
             // Null for the added list leaves that field absent on both sides, so the removed
             // lists alone decide.
             QelMeshModifyRoster(a, nullptr, &one.list);
             QelMeshModifyRoster(b, nullptr, &two.list);
         },
         false},
        {"different ids",
         [](QelMesh* a, QelMesh*)
         {
             QelMeshDestruct(a);
             QelMeshConstructCStr(a, "m2", Alloc());
         },
         false},
    };
    for (const auto& c : cases)
    {
        Mesh a, b;
        c.setUp(&a.value, &b.value);
        EXPECT_EQ(c.equal, QelMeshEqual(&a.value, &b.value)) << c.name;
        // Most cases change just one side, so the comparison is made both ways round to catch a
        // check that looks only at its first argument.
        EXPECT_EQ(c.equal, QelMeshEqual(&b.value, &a.value)) << c.name;
        // A copy and an assigned value are equal to what they came from.
        QelMesh copy;
        ASSERT_NE(nullptr, QelMeshConstructCopy(&copy, &a.value)) << c.name;
        EXPECT_TRUE(QelMeshEqual(&copy, &a.value)) << c.name;
        // Equality ignores the skip counter, so whether it was copied has to be checked
        // separately.
        EXPECT_EQ(a.value.skip, copy.skip) << c.name;
        // Overwrites whatever the case gave b. In the row with another allocator the result can
        // equal a only if b takes over a's allocator too.
        ASSERT_EQ(&b.value, QelMeshAssign(&b.value, &a.value)) << c.name;
        EXPECT_TRUE(QelMeshEqual(&b.value, &a.value)) << c.name;
        QelMeshDestruct(&copy);
    }
}

TEST(QelMesh, GettersAndListReplacement)
{
    Mesh mesh;
    EXPECT_STREQ("m1", QelMeshGetMeshIdCStr(&mesh.value));
    // Absent fields read as null, both as a string object and as C text.
    EXPECT_EQ(nullptr, QelMeshGetGateway(&mesh.value));
    EXPECT_EQ(nullptr, QelMeshGetGatewayCStr(&mesh.value));
    EXPECT_EQ(nullptr, QelMeshGetAdded(&mesh.value));
    EXPECT_EQ(nullptr, QelMeshGetRemoved(&mesh.value));
    EXPECT_EQ(Alloc(), QelMeshGetAllocator(&mesh.value));
    // Returns the count after the increment, so the first call gives 1.
    EXPECT_EQ(1u, QelMeshIncrementSkip(&mesh.value));
    EXPECT_EQ(2u, QelMeshIncrementSkip(&mesh.value));

    // An empty gateway is present and reads as "", while null below takes it away again.
    ASSERT_TRUE(QelMeshSetGatewayCStr(&mesh.value, ""));
    EXPECT_STREQ("", QelMeshGetGatewayCStr(&mesh.value));
    ASSERT_TRUE(QelMeshSetGatewayCStr(&mesh.value, nullptr));
    EXPECT_EQ(nullptr, QelMeshGetGateway(&mesh.value));

    // Lists replace the earlier ones whole, duplicates and order included.
    Members added({"f2", "f1", "f2"});
    Strings removed({"f2", "f2"});
    // The lists are stored as given: f2 stays twice among the added, and it may stand in both
    // lists at once.
    ASSERT_TRUE(QelMeshModifyRoster(&mesh.value, &added.list, &removed.list));
    ASSERT_NE(nullptr, QelMeshGetAdded(&mesh.value));
    EXPECT_TRUE(QelVector_QelMeshMemberEqual(&added.list, QelMeshGetAdded(&mesh.value)));
    EXPECT_TRUE(QelVector_QelStringEqual(&removed.list, QelMeshGetRemoved(&mesh.value)));
    Members none({});
    // Both fields are replaced by one call. The empty list leaves an added list of size 0, and
    // null removes the removed list.
    ASSERT_TRUE(QelMeshModifyRoster(&mesh.value, &none.list, nullptr));
    ASSERT_NE(nullptr, QelMeshGetAdded(&mesh.value));
    EXPECT_EQ(0u, QelVector_QelMeshMemberSize(QelMeshGetAdded(&mesh.value)));
    EXPECT_EQ(nullptr, QelMeshGetRemoved(&mesh.value));
    ASSERT_TRUE(QelMeshModifyRoster(&mesh.value, nullptr, nullptr));
    EXPECT_EQ(nullptr, QelMeshGetAdded(&mesh.value));

    // Assigning a mesh without gateway or lists removes them.
    ASSERT_TRUE(QelMeshSetGatewayCStr(&mesh.value, "ravu:g"));
    ASSERT_TRUE(QelMeshModifyRoster(&mesh.value, &added.list, &removed.list));
    Mesh bare("m9");
    // The counter stood at 2 from the increments above and becomes 0, so assignment takes the
    // source's counter as well.
    ASSERT_NE(nullptr, QelMeshAssign(&mesh.value, &bare.value));
    EXPECT_EQ(nullptr, QelMeshGetGateway(&mesh.value));
    EXPECT_EQ(nullptr, QelMeshGetAdded(&mesh.value));
    EXPECT_EQ(nullptr, QelMeshGetRemoved(&mesh.value));
    EXPECT_STREQ("m9", QelMeshGetMeshIdCStr(&mesh.value));
    EXPECT_EQ(0u, mesh.value.skip);
}

TEST(QelMesh, Members)
{
    QelString id;
    QelStringConstructCStr(&id, "ravu:f1", Alloc());
    QelMeshMember bare;
    ASSERT_NE(nullptr, QelMeshMemberConstruct(&bare, &id, nullptr, nullptr, Alloc()));
    EXPECT_STREQ("ravu:f1", QelMeshMemberGetIdCStr(&bare));
    EXPECT_STREQ("", QelMeshMemberGetNameCStr(&bare));
    EXPECT_EQ(nullptr, QelMeshMemberGetUris(&bare));
    Strings empty({});
    QelMeshMember withEmpty;
    // Unlike the added list of a mesh, an empty URI list is stored as none, so this member equals
    // the one built with null.
    ASSERT_NE(nullptr, QelMeshMemberConstruct(&withEmpty, &id, &empty.list, nullptr, Alloc()));
    EXPECT_EQ(nullptr, QelMeshMemberGetUris(&withEmpty));
    EXPECT_TRUE(QelMeshMemberEqual(&bare, &withEmpty));

    Strings uris({"ravu:c1"});
    QelMeshMember full;
    // The id text doubles as the name here, so full differs from bare in both URIs and name.
    ASSERT_NE(nullptr, QelMeshMemberConstruct(&full, &id, &uris.list, &id, Alloc()));
    ASSERT_NE(nullptr, QelMeshMemberGetUris(&full));
    EXPECT_FALSE(QelMeshMemberEqual(&bare, &full)); // URIs and name differ
    QelString name;
    QelStringConstructCStr(&name, "Focus", Alloc());
    ASSERT_TRUE(QelMeshMemberSetName(&full, &name));
    EXPECT_STREQ("Focus", QelMeshMemberGetNameCStr(&full));
    ASSERT_EQ(&bare, QelMeshMemberAssign(&bare, &full));
    EXPECT_TRUE(QelMeshMemberEqual(&bare, &full));

    // The threadsafe style runs the test binary again for each death test instead of continuing in
    // a forked child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Members and meshes have no order, and asking for one ends the process. The empty pattern
    // accepts whatever is printed.
    EXPECT_DEATH(QelMeshMemberLess(&bare, &full), "");
    Mesh a, b;
    EXPECT_DEATH(QelMeshLess(&a.value, &b.value), "");
    EXPECT_DEATH(QelMeshGetAdded(nullptr), "");

    for (QelMeshMember* m : {&bare, &withEmpty, &full})
        QelMeshMemberDestruct(m);
    QelStringDestruct(&name);
    QelStringDestruct(&id);
}

// Every allocation of a copy may fail: constructors then leave nothing,
// assignments and list replacement leave a valid value.
TEST(QelMesh, FailedCopiesLeaveValidValues)
{
    ExpectEveryAllocationFailureReported(
        [](QelAllocator* a)
        {
            // The source and both lists use the ordinary allocator, so the failures strike only
            // what built and copy allocate. The long texts are there to force real allocations.
            Mesh source("a-long-mesh-identifier-beyond-small-strings", Alloc());
            Members added({"ravu:focus-one-with-a-long-name", "ravu:focus-two"});
            Strings removed({"ravu:focus-three-with-a-long-name"});
            QelMeshSetGatewayCStr(&source.value, "ravu:a-gateway-with-a-long-name");
            QelMeshModifyRoster(&source.value, &added.list, &removed.list);
            QelMesh built;
            if (QelMeshConstructCStr(&built, "a-long-mesh-identifier-beyond-small", a) == nullptr)
                return false;
            // A failure in either call still leads to the destruct below, so built must stay a
            // valid mesh after a failed change.
            bool ok = QelMeshSetGatewayCStr(&built, "ravu:another-long-gateway-name") &&
                      QelMeshModifyRoster(&built, &added.list, &removed.list);
            QelMesh copy;
            if (ok && QelMeshConstructCopy(&copy, &built) != nullptr)
            {
                // If the assignment fails, copy is destructed all the same. It must therefore hold
                // either state in full or some other valid one.
                ok = QelMeshAssign(&copy, &source.value) != nullptr;
                QelMeshDestruct(&copy);
            }
            else
                ok = false;
            QelMeshDestruct(&built);
            return ok;
        });
}

} // namespace
