// The scene graph against a spy back end that records the matrix-stack
// operations: drawing order, transforms around invisible children, the
// index's duplicate and foreign cases, and picking (nearest hit, ties,
// planes, parallel rays, the id path, the callback's data).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QelOpenGlScene.h"
#include "QelScene.h"
#include "QelSceneItem.h"
#include "QelSceneTesting.h"
#include "QelShape.h"
#include "QelVideoScreen.h"
#include "SDK/Qel/Ui/QelWindow.h"

namespace qelui
{
namespace
{

// Runs a real scene graph over a back end whose operations only append text to g_calls, so a test
// compares drawing as a list of strings. Plates stand in for drawable items: they log "draw
// <name>" and answer ray tests with their own arithmetic, while picked items land in g_picked. The
// back end, the item callbacks and the tests share these globals, so the fixture empties both
// before each test.
std::vector<std::string> g_calls;

void Record(const std::string& line)
{
    g_calls.push_back(line);
}

void SpyPush(QelOpenGlScene*)
{
    Record("push");
}
void SpyPop(QelOpenGlScene*)
{
    Record("pop");
}
void SpyPushMult(QelOpenGlScene*, const QelTransformationMatrix*)
{
    Record("push*");
}
// Leaves no trace in g_calls, so the expected lists below hold only pushes, pops and draws.
void SpyTranslate(QelOpenGlScene*, double, double, double) {}
// Ignores the allocator because the spy is a member of the fixture: its contents are destructed,
// but there is no heap block to give back.
void SpyDelete(QelOpenGlScene* b, QelAllocator*)
{
    QelOpenGlSceneDestruct(b);
}

QelOpenGlSceneOps SpyOps()
{
    // Value-initialised, so every operation not set below is null. Items whose drawing needs
    // another operation need it added here first.
    QelOpenGlSceneOps ops{};
    ops.PushMatrix = SpyPush;
    ops.PopMatrix = SpyPop;
    ops.PushAndMultMatrix = SpyPushMult;
    ops.Translate = SpyTranslate;
    ops.Delete = SpyDelete;
    return ops;
}
const QelOpenGlSceneOps kSpyOps = SpyOps();

// A flat item: a rectangle at depth z that records its drawing.
struct Plate
{
    // Has to stay the first member: PlateDraw and PlateIntersect get a QelSceneItem* and cast it
    // straight back to Plate*.
    QelSceneItem item;
    float x0, y0, x1, y1, z;
    const char* name;
};

void PlateDraw(QelSceneItem* item, QelScene*)
{
    Record(std::string("draw ") + reinterpret_cast<Plate*>(item)->name);
}

// Treats *t as both input and output: on entry it is the limit a hit must beat, on a hit it
// becomes this plate's fraction along p0 to p1. A miss leaves it untouched, so a farther or missed
// plate cannot spoil the best hit found so far.
bool PlateIntersect(QelSceneItem* item, QelScene*, const float p0[3], const float p1[3], float* t,
                    QelSceneItemId*)
{
    const Plate* p = reinterpret_cast<Plate*>(item);
    const float dz = p1[2] - p0[2];
    // A ray that stays at one depth would divide by zero below; it counts as a miss even when it
    // lies in the plate's own plane.
    if (dz == 0)
        return false;
    // With the fixture's ray from z = 10 to z = -10, a plate at z = 2 gives (2 - 10) / -20 = 0.4.
    const float s = (p->z - p0[2]) / dz;
    // The strict < lets the earlier of two equally near plates keep the hit. Written as a
    // negation, the test also turns away a NaN.
    if (!(s >= 0 && s < *t))
        return false;
    const float x = p0[0] + (p1[0] - p0[0]) * s, y = p0[1] + (p1[1] - p0[1]) * s;
    // The rectangle's edges belong to it: only points strictly outside miss.
    if (x < p->x0 || x > p->x1 || y < p->y0 || y > p->y1)
        return false;
    *t = s;
    return true;
}

QelSceneItemPlugIn PlatePlugIn()
{
    QelSceneItemPlugIn table;
    QelSceneItemPlugInConstruct(&table, nullptr, nullptr, PlateDraw, PlateIntersect,
                                QelSceneItemFindPickedDefault);
    return table;
}
const QelSceneItemPlugIn kPlatePlugIn = PlatePlugIn();

struct Picked
{
    QelSceneItem* item;
    void* data;
    void* sceneData;
};
std::vector<Picked> g_picked;

bool OnPicked(QelSceneItem* item, void* data, void* sceneData)
{
    g_picked.push_back({item, data, sceneData});
    return false;
}

class SceneGraphTest : public ::testing::Test
{
  protected:
    // Puts the spy together field by field, with no GL context, and then builds the scene on it.
    // The ops, locks, lists and allocator have to be in place before the scene is constructed with
    // the spy.
    void SetUp() override
    {
        ASSERT_TRUE(QelUiInitialize());
        g_calls.clear();
        g_picked.clear();
        QelAllocator* a = QelMallocAllocatorGet();
        std::memset(static_cast<void*>(&spy_), 0, sizeof(spy_));
        spy_.ops = &kSpyOps;
        ASSERT_NE(QelMutexConstruct(&spy_.lock), nullptr);
        ASSERT_NE(QelMutexConstruct(&spy_.deleteListLock), nullptr);
        QelVector_QelUintConstructDefault(&spy_.texturesToDelete, a);
        QelVector_QelUintConstructDefault(&spy_.buffersToDelete, a);
        QelVector_QelVoidPtrConstructDefault(&spy_.fontCache, a);
        spy_.allocator = a;
        ASSERT_NE(QelSceneConstructWithBackEndForTesting(&scene_, &spy_, 400, 400, nullptr,
                                                         &sceneData_, a),
                  nullptr);
        // Pixels, the origin at the centre, depth -10..10.
        const QelSceneView_ view = {200, 200, 400, 400, -10, 10, true};
        // One scene unit is one pixel in this view, which is what lets Pick convert coordinates by
        // adding or subtracting 200.
        QelSceneSetViewForTesting(&scene_, &view);
    }
    void TearDown() override
    {
        QelSceneDestruct(&scene_);
        QelUiUninitialize();
    }

    // The fixture owns the plate and keeps it until its destructor. The name is stored as a
    // pointer, not copied, so it must outlive the plate; the tests pass literals.
    Plate* MakePlate(const char* name, float z, float x0 = -100, float y0 = -100, float x1 = 100,
                     float y1 = 100)
    {
        plates_.push_back(new Plate{{}, x0, y0, x1, y1, z, name});
        Plate* p = plates_.back();
        QelSceneItemConstructBase(&p->item, &kPlatePlugIn);
        QelSceneItemRegisterPickedCallback(&p->item, OnPicked);
        return p;
    }
    // Starts at the root item itself instead of rendering a frame, so g_calls holds nothing but
    // what the graph walk does.
    void Draw() { QelSceneItemDraw(&scene_.root.item, &scene_); }
    // Window coordinates of the scene point (x, y).
    bool Pick(float x, float y, void* data = nullptr)
    {
        // Window y runs downwards, hence the subtraction: the scene point (40, 40) becomes pixel
        // (240, 160).
        return QelScenePickItem(&scene_, static_cast<int32_t>(x + 200),
                                static_cast<int32_t>(200 - y), data);
    }
    // Runs after TearDown, so plates still in the graph, such as "b" in the first test, stay valid
    // while the scene is destructed.
    ~SceneGraphTest() override
    {
        for (Plate* p : plates_)
            delete p;
    }

    QelOpenGlScene spy_;
    QelScene scene_;
    int sceneData_ = 0;
    std::vector<Plate*> plates_;
};

TEST_F(SceneGraphTest, GroupsKeepOneEntryPerIdAndIgnoreForeignRemovals)
{
    Plate* a = MakePlate("a", 0);
    Plate* b = MakePlate("b", 0);
    EXPECT_TRUE(QelSceneGroupAddItem(&scene_.root, &a->item));
    EXPECT_FALSE(QelSceneGroupAddItem(&scene_.root, &a->item)); // the same id again
    EXPECT_TRUE(QelSceneGroupAddItem(&scene_.root, &b->item));
    // Never added, and another record under a's id.
    Plate* stranger = MakePlate("stranger", 0);
    QelSceneGroupRemoveItem(&scene_.root, &stranger->item);
    Plate* impostor = MakePlate("impostor", 0);
    // A lookup by id alone would now find a's entry and remove the wrong item; the draw below
    // shows that a is still there.
    impostor->item.id = a->item.id;
    QelSceneGroupRemoveItem(&scene_.root, &impostor->item);
    Draw();
    EXPECT_EQ(g_calls, (std::vector<std::string>{"draw a", "draw b"}));
    QelSceneRemoveItem(&scene_, &a->item);
    g_calls.clear();
    Draw();
    EXPECT_EQ(g_calls, (std::vector<std::string>{"draw b"}));
    EXPECT_NE(QelSceneItemGetId(&a->item), 0u);
    // Ids grow in the order of construction, and a keeps its own after leaving the scene.
    EXPECT_LT(QelSceneItemGetId(&a->item), QelSceneItemGetId(&b->item));
}

TEST_F(SceneGraphTest, TransformsArePushedAroundInvisibleChildrenToo)
{
    QelSpinner spinner;
    ASSERT_NE(QelSpinnerConstruct(&spinner, QelMallocAllocatorGet(), 0, 0, 0, 0, 0, 1), nullptr);
    QelCoordinateAxes axes;
    ASSERT_NE(QelCoordinateAxesConstruct(&axes, QelMallocAllocatorGet(), 10, 0, 0, 1, 0, 0, 0, 1, 0,
                                         0, 0, 1),
              nullptr);
    Plate* still = MakePlate("still", 0);
    Plate* hidden = MakePlate("hidden", 0);
    QelSceneItemSetTransform(&still->item, QelSpinnerGetTransform(&spinner));
    QelSceneItemSetTransform(&hidden->item, QelCoordinateAxesGetTransform(&axes));
    QelSceneItemSetVisible(&hidden->item, false);
    QelSceneAddItem(&scene_, &still->item);
    QelSceneAddItem(&scene_, &hidden->item);
    Draw();
    // A spinner at 0 pushes the stack unchanged; the hidden child's axes
    // are pushed and popped without drawing.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"push", "draw still", "pop", "push*", "pop"}));
    g_calls.clear();
    // Away from 0 the spinner has a real rotation, so the plain push turns into a push with
    // multiplication. "still" was added first, so its push is the front entry.
    QelSpinnerSetPosition(&spinner, 30);
    Draw();
    EXPECT_EQ(g_calls.front(), "push*");
    // The items point at transforms that are locals of this test, while the scene lives on until
    // TearDown. Taking the items out first keeps the scene from reaching a destructed transform.
    QelSceneRemoveItem(&scene_, &still->item);
    QelSceneRemoveItem(&scene_, &hidden->item);
    QelSpinnerDestruct(&spinner);
    QelCoordinateAxesDestruct(&axes);
}

// Stacks plates whose fractions are 0.35 for the nested one, 0.4 for the tied pair and 0.45 for
// "farther", and picks at points covered by different subsets of them. The remaining plates lie
// across every picked point but must never win.
TEST_F(SceneGraphTest, PickingFindsTheNearestHitAlongTheRay)
{
    // The ray runs from z = 10 (near -10 negated) to z = -10: s = (10 - z) / 20.
    QelSpinner spinner; // 90 degrees about y: the local ray runs along x
    ASSERT_NE(QelSpinnerConstruct(&spinner, QelMallocAllocatorGet(), 0, 0, 0, 0, 1, 0), nullptr);
    QelSpinnerSetPosition(&spinner, 90);
    QelSpinner resting; // at 0: points map unchanged
    ASSERT_NE(QelSpinnerConstruct(&resting, QelMallocAllocatorGet(), 0, 0, 0, 0, 0, 1), nullptr);
    QelSceneGroup nested;
    ASSERT_NE(QelSceneGroupConstruct(&nested, QelMallocAllocatorGet()), nullptr);

    struct Case
    {
        const char* name;
        float z;
        float x0, y0, x1, y1;
        QelSceneTransform* transform;
        bool inNested;
    };
    const Case cases[] = {
        {"beyond far", -10, -200, -200, 200, 200, nullptr, false}, // s = 1: not < 1
        {"behind near", 11, -200, -200, 200, 200, nullptr, false}, // s < 0
        {"parallel", 5, -200, -200, 200, 200, QelSpinnerGetTransform(&spinner), false},
        {"first of a tie", 2, -50, -50, 50, 50, nullptr, false},
        {"second of a tie", 2, -50, -50, 50, 50, nullptr, false},
        {"farther", 1, -200, -200, 200, 200, nullptr, false},
        {"nearest, nested", 3, 20, 20, 60, 60, QelSpinnerGetTransform(&resting), true},
    };
    // Runs parallel to cases: made[3] and made[5] below mean "first of a tie" and "farther", so
    // inserting a case before them shifts those indices.
    std::vector<Plate*> made;
    for (const Case& c : cases)
    {
        Plate* p = MakePlate(c.name, c.z, c.x0, c.y0, c.x1, c.y1);
        QelSceneItemSetTransform(&p->item, c.transform);
        QelSceneGroupAddItem(c.inNested ? &nested : &scene_.root, &p->item);
        made.push_back(p);
    }
    // The nested group joins the root last, so its plate has to win at (40, 40) by distance and
    // not by being added early.
    QelSceneAddItem(&scene_, QelSceneGroupGetItem(&nested));

    struct Expected
    {
        float x, y;
        const char* name;
    };
    int data = 0;
    // (0, 0) lies outside the nested plate's 20..60 square, which leaves the tie at 0.4. (150,
    // -150) lies outside the tied plates too, so only "farther" is hit.
    for (const Expected& k : {Expected{0, 0, "first of a tie"}, Expected{40, 40, "nearest, nested"},
                              Expected{150, -150, "farther"}, Expected{199, 199, "farther"}})
    {
        g_picked.clear();
        EXPECT_TRUE(Pick(k.x, k.y, &data)) << k.name;
        ASSERT_EQ(g_picked.size(), 1u) << k.name;
        EXPECT_STREQ(reinterpret_cast<Plate*>(g_picked[0].item)->name, k.name);
        EXPECT_EQ(g_picked[0].data, &data);
        EXPECT_EQ(g_picked[0].sceneData, &sceneData_);
    }

    // Without "farther" only the planes that no ray reaches remain there.
    QelSceneRemoveItem(&scene_, &made[5]->item);
    g_picked.clear();
    // What is left here is "beyond far" at s = 1, "behind near" at s = (10 - 11) / 20 = -0.05, and
    // the parallel plate.
    EXPECT_FALSE(Pick(150, -150));
    // An item without callback is still picked.
    QelSceneItemRegisterPickedCallback(&made[3]->item, nullptr);
    // The nearest item still takes the pick without a callback; it does not pass on to the second
    // plate of the tie.
    EXPECT_TRUE(Pick(0, 0));
    EXPECT_TRUE(g_picked.empty());
    // An invisible or unpickable root answers no, calling nobody.
    for (bool visible : {false, true})
    {
        QelSceneItemSetVisible(&scene_.root.item, visible);
        // The flags are set opposite to each other, so each round shows that one of them alone is
        // enough to stop the pick.
        QelSceneItemSetPickable(&scene_.root.item, !visible);
        EXPECT_FALSE(Pick(40, 40));
    }
    EXPECT_TRUE(g_picked.empty());
    // The loop ends with the root visible but unpickable, so this is the only flag to restore.
    QelSceneItemSetPickable(&scene_.root.item, true);

    // "farther" was removed above and is removed again here; as the first test shows, a group
    // ignores an item it does not hold.
    for (size_t i = 0; i < made.size(); ++i)
        QelSceneGroupRemoveItem(cases[i].inNested ? &nested : &scene_.root, &made[i]->item);
    QelSceneRemoveItem(&scene_, QelSceneGroupGetItem(&nested));
    QelSceneGroupDestruct(&nested);
    QelSpinnerDestruct(&spinner);
    QelSpinnerDestruct(&resting);
}

TEST_F(SceneGraphTest, AScreenWithAShapeIsPickedOnlyInsideIt)
{
    // An octagon inscribed in the unit square, counter-clockwise.
    const double octagon[16] = {0.3, 0, 0.7, 0, 1, 0.3, 1, 0.7, 0.7, 1, 0.3, 1, 0, 0.7, 0, 0.3};
    QelPolygon polygon;
    ASSERT_NE(QelPolygonConstruct(&polygon, octagon, 8, QelMallocAllocatorGet()), nullptr);
    // The same octagon as a planar shape of three quadrilaterals.
    const double points[16] = {0.3, 0, 0.7, 0, 1, 0.3, 1, 0.7, 0.7, 1, 0.3, 1, 0, 0.7, 0, 0.3};
    const uint32_t fans[] = {0, 1, 2, 3, 4, 5, 0, 3, 4, 5, 6, 7};
    const uint32_t counts[] = {4, 4, 4};
    QelPlanarShape planar;
    ASSERT_NE(QelPlanarShapeConstruct(&planar, points, fans, counts, 3, QelMallocAllocatorGet()),
              nullptr);
    // Counts the eight points, not the twelve indices that refer to them.
    EXPECT_EQ(planar.vertexCount, 8u);

    QelVideoScreen screen;
    ASSERT_NE(QelVideoScreenConstruct(&screen, QelMallocAllocatorGet()), nullptr);
    QelSceneItemRegisterPickedCallback(QelVideoScreenGetItem(&screen), OnPicked);
    // A 200 x 100 rectangle: the shape fills its centred 100 x 100 square.
    QelVideoScreenSetRect(&screen, -100, -50, 100, 50, 0);
    QelSceneAddItem(&scene_, QelVideoScreenGetItem(&screen));
    struct Case
    {
        QelShape* shape;
        float x, y;
        bool hit;
    };
    // A scene point maps into the shape's unit square as (x + 50) / 100. The corner (-48, -48)
    // becomes (0.02, 0.02), whose sum 0.04 is below the 0.3 at which the octagon cuts that corner,
    // so it misses although it is inside the rectangle.
    const Case cases[] = {
        {nullptr, -99, -49, true},                                       // the rectangle's corner
        {nullptr, 100, 50, true},                                        // its edge counts
        {nullptr, 101, 0, false},          {&polygon.shape, 0, 0, true}, // the square's centre
        {&polygon.shape, -48, -48, false}, // its corner, outside the octagon
        {&polygon.shape, -60, 0, false},   // beside the square
        {&planar.shape, 0, 0, true},       {&planar.shape, 48, 48, false},
        {&planar.shape, 40, -20, true},
    };
    for (const Case& c : cases)
    {
        // Each case swaps the shape on the same screen in the scene; a null shape makes the whole
        // rectangle pickable.
        QelVideoScreenSetShape(&screen, c.shape);
        g_picked.clear();
        EXPECT_EQ(Pick(c.x, c.y), c.hit) << c.x << " " << c.y;
        EXPECT_EQ(g_picked.size(), c.hit ? 1u : 0u);
    }
    // The screen still refers to the planar shape from the last case, so it leaves the scene and
    // is destructed before the shapes.
    QelSceneRemoveItem(&scene_, QelVideoScreenGetItem(&screen));
    QelVideoScreenDestruct(&screen);
    QelPlanarShapeDestruct(&planar);
    QelPolygonDestruct(&polygon);
}

} // namespace
} // namespace qelui
