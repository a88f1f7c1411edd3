// Transport addresses: defaults, the address slots of a fake transport that
// keeps plug-in data (every copy freed exactly once), optional parts, texts
// and the vectors built from network interfaces.
#include "SDK/Qel/Transport/QelTransportAddress.h"

#include <gtest/gtest.h>

#include "SDK/Qel/Transport/QelTransport.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Transport/QelNetworkInterface.h"

namespace
{

class QelTransportAddressTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelTransportInitialize()); }
    void TearDown() override { QelTransportUninitialize(); }
};

// Plug-in data: a heap string the fake transport copies and frees. The
// transport tracks every live block so leaks and double frees show.
struct DataTransport
{
    // Must stay the first member: the slots receive only a pointer to this base, and Fake casts it
    // back to the whole struct.
    QelTransport base;
    // The base refers to this table rather than to a copy, so a slot changed after
    // MakeDataTransport takes effect. For the same reason a DataTransport should stay where it was
    // set up: a copy's base would still refer to the table of the original.
    QelTransportPlugIn table;
    // Blocks made by NewData and not yet given to FreeData. The set holds pointers rather than
    // texts, so two "tag" strings count as two entries.
    std::set<void*> live;
    // Makes CopyData fail before it allocates, so a refused copy adds nothing to the live set.
    bool failCopy = false;
    // Makes both construct slots fail, because the socket address variant begins by calling the
    // default one.
    bool failConstruct = false;
};

// Valid only for a transport embedded in a DataTransport; a PlainTransport base passed here would
// be read as the wrong type.
DataTransport* Fake(QelTransport* transport)
{
    return reinterpret_cast<DataTransport*>(transport);
}

// Allocates with strdup, so the block has to be released with free, as FreeData does. Ownership
// goes to the address it is set on.
void* NewData(DataTransport* fake, const char* text)
{
    char* data = strdup(text);
    fake->live.insert(data);
    return data;
}

// Gives the destination its own duplicate of the source text instead of sharing the pointer; with
// a shared pointer the second address to be destructed would free the same block again.
bool CopyData(QelTransport* transport, QelTransportAddress* destination, const QelTransportAddress*,
              void* sourceData)
{
    DataTransport* fake = Fake(transport);
    if (fake->failCopy)
        return false;
    return QelTransportAddressSetPlugInData(destination,
                                            NewData(fake, static_cast<const char*>(sourceData)));
}

// Unregisters the block before freeing it. The erase returns 1 for a tracked block and 0 for a
// pointer that was already freed or never came from NewData, which fails the running test.
void FreeData(QelTransport* transport, QelTransportAddress*, void* data)
{
    DataTransport* fake = Fake(transport);
    EXPECT_EQ(1u, fake->live.erase(data)) << "freed twice or never made";
    free(data);
}

// Addresses on this transport carry a tag as plug-in data and read "tag/host:port".
bool ConstructDefaultAddress(QelTransport* transport, QelTransportAddress* address)
{
    DataTransport* fake = Fake(transport);
    // The short circuit matters: when construction is told to fail, NewData is not reached and no
    // block is left without an owner.
    return !fake->failConstruct && QelTransportAddressSetPlugInData(address, NewData(fake, "tag"));
}

// Builds on the default slot so that the tag is present in both kinds of address, then adds the
// socket address.
bool ConstructFromSocketAddress(QelTransport* transport, QelTransportAddress* address,
                                const QelSocketAddress* socketAddress)
{
    if (!ConstructDefaultAddress(transport, address))
        return false;
    return QelTransportAddressSetAddress(address, socketAddress);
}

size_t AddressAsString(QelTransport*, const QelTransportAddress* address, char* buffer, size_t size)
{
    char host[QEL_SOCKETADDRESS_STRING_SIZE] = "";
    if (QelTransportAddressGetAddress(address))
        QelSocketAddressAsStr(QelTransportAddressGetAddress(address), host, sizeof(host));
    return static_cast<size_t>(
        std::snprintf(buffer, size, "%s/%s",
                      static_cast<const char*>(QelTransportAddressGetPlugInData(address)), host));
}

void MakeDataTransport(DataTransport* fake)
{
    // The three leading nulls leave the socket slots empty, as these tests open no sockets. The
    // flags at the end are reliable, connectionless and framed, in that order.
    QelTransportPlugInConstruct(&fake->table, nullptr, nullptr, nullptr, ConstructDefaultAddress,
                                ConstructFromSocketAddress, nullptr, CopyData, FreeData,
                                AddressAsString, "Data", true, false, false);
    QelTransportConstructBase(&fake->base, &fake->table);
}

// A transport with no address slots at all.
struct PlainTransport
{
    QelTransport base;
    QelTransportPlugIn table;
    // Sets itself up in place, because the base keeps referring to the table beside it; copying
    // the struct would leave the copy tied to the first one's table.
    PlainTransport()
    {
        QelTransportPlugInConstruct(&table, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, "Plain", false, true, true);
        QelTransportConstructBase(&base, &table);
    }
};

// Uses EXPECT rather than ASSERT because an ASSERT can only return from a function without a
// result. The text is added to the message to show which address failed to parse.
QelSocketAddress Socket(const char* text)
{
    QelSocketAddress address;
    EXPECT_NE(nullptr, QelSocketAddressConstructCStr(&address, text)) << text;
    return address;
}

// Also checks that the reported length matches the written string, so a text cut off by the
// 128-byte buffer would not pass unnoticed when the slot reports the full length.
std::string Text(const QelTransportAddress* address)
{
    char buffer[128];
    size_t length = QelTransportAddressGetAddressAsStr(address, buffer, sizeof(buffer));
    EXPECT_EQ(length, std::strlen(buffer));
    return buffer;
}

TEST_F(QelTransportAddressTest, ANewAddressHasOnlyItsDefaults)
{
    PlainTransport plain;
    QelTransportAddress address;
    ASSERT_NE(nullptr, QelTransportAddressConstructDefault(&address, &plain.base));
    EXPECT_EQ(&plain.base, QelTransportAddressGetTransport(&address));
    EXPECT_EQ(nullptr, QelTransportAddressGetAddress(&address));
    EXPECT_EQ(nullptr, QelTransportAddressGetConnectionMode(&address));
    EXPECT_EQ(nullptr, QelTransportAddressGetFoundation(&address));
    EXPECT_EQ(nullptr, QelTransportAddressGetPriority(&address));
    EXPECT_EQ(nullptr, QelTransportAddressGetType(&address));
    EXPECT_EQ(nullptr, QelTransportAddressGetRelatedAddress(&address));
    EXPECT_EQ(nullptr, QelTransportAddressGetPlugInData(&address));
    // The two port limits start at the full 16-bit range, 0 to 65535, so a new address restricts
    // nothing.
    EXPECT_EQ(0, QelTransportAddressGetMinPort(&address));
    EXPECT_EQ(65535, QelTransportAddressGetMaxPort(&address));
    EXPECT_EQ(QEL_TRANSPORT_ADDRESS_DEFAULT_FLAGS, address.flags);
    EXPECT_EQ(QEL_TRANSPORT_ADDRESS_STATE_Valid, QelTransportAddressGetState(&address));
    EXPECT_FALSE(QelTransportAddressGetDefault(&address));
    // No socket address and no slot: an empty text.
    char buffer[8] = "x";
    // The buffer starts as "x", so finding an empty string afterwards proves that the terminator
    // was written and not merely that 0 was returned.
    EXPECT_EQ(0u, QelTransportAddressGetAddressAsStr(&address, buffer, sizeof(buffer)));
    EXPECT_STREQ("", buffer);
    QelTransportAddressDestruct(&address);
}

TEST_F(QelTransportAddressTest, TextConstructionWithoutSlotTakesOneWholeSocketAddress)
{
    PlainTransport plain;
    QelTransportAddress address;
    // An empty text is accepted and gives an address without a socket address, instead of counting
    // as a parse error.
    ASSERT_NE(nullptr, QelTransportAddressConstructFromString(&address, &plain.base, "", 0));
    EXPECT_EQ(nullptr, QelTransportAddressGetAddress(&address));
    QelTransportAddressDestruct(&address);

    const char* text = "[2001:db8::1]:443 trailing";
    // The length decides where the text ends, not the terminator: the first 17 characters are
    // exactly "[2001:db8::1]:443". With the full length the rest, " trailing", makes the same text
    // fail below.
    ASSERT_NE(nullptr, QelTransportAddressConstructFromString(&address, &plain.base, text, 17));
    EXPECT_EQ("[2001:db8::1]:443", Text(&address));
    QelTransportAddressDestruct(&address);
    EXPECT_EQ(nullptr,
              QelTransportAddressConstructFromString(&address, &plain.base, text, strlen(text)));
    // A host name is refused here, as the text has to be a numeric address. The failed
    // constructions leave nothing to destruct, so the variable is simply reused.
    EXPECT_EQ(nullptr, QelTransportAddressConstructFromString(&address, &plain.base, "host:80", 7));
}

TEST_F(QelTransportAddressTest, PlugInDataIsCopiedAndFreedThroughTheTransport)
{
    DataTransport fake;
    MakeDataTransport(&fake);
    QelAllocator* allocator = QelMallocAllocatorGetDefault();
    {
        QelSocketAddress socketAddress = Socket("10.0.0.1:5060");
        QelTransportAddress original;
        ASSERT_NE(nullptr, QelTransportAddressConstructFromSocketAddress(&original, &fake.base,
                                                                         &socketAddress));
        // From here each optional part gets a value that differs from that of a new address, such
        // as ports 5000 and 6000 instead of 0 and 65535. A part that the copy forgot would
        // therefore show up as its default.
        ASSERT_TRUE(QelTransportAddressSetFoundation(&original, "1", allocator));
        QelTransportAddressSetPriority(&original, 2130706431u);
        QelTransportAddressSetType(&original, QEL_TRANSPORT_ADDRESS_TYPE_ServerReflexive);
        QelSocketAddress related = Socket("192.168.1.2:40000");
        QelTransportAddressSetRelatedAddress(&original, &related);
        QelTransportAddressSetConnectionMode(&original,
                                             QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Passive);
        QelTransportAddressSetMinPort(&original, 5000);
        QelTransportAddressSetMaxPort(&original, 6000);
        QelTransportAddressSetState(&original, QEL_TRANSPORT_ADDRESS_STATE_Pending);
        QelTransportAddressSetDefault(&original, true);
        EXPECT_EQ("tag/10.0.0.1:5060", Text(&original));

        QelTransportAddress copy;
        ASSERT_NE(nullptr, QelTransportAddressConstructCopy(&copy, &original));
        // One block belongs to the original and one to the copy; the pointer comparison that
        // follows rules out that both addresses use the same one.
        EXPECT_EQ(2u, fake.live.size());
        EXPECT_NE(QelTransportAddressGetPlugInData(&copy),
                  QelTransportAddressGetPlugInData(&original));
        EXPECT_EQ(original.flags, copy.flags);
        EXPECT_STREQ("1", QelStringGetCStr(QelTransportAddressGetFoundation(&copy)));
        EXPECT_EQ(2130706431u, *QelTransportAddressGetPriority(&copy));
        EXPECT_EQ(QEL_TRANSPORT_ADDRESS_TYPE_ServerReflexive, *QelTransportAddressGetType(&copy));
        EXPECT_TRUE(QelSocketAddressEqual(&related, QelTransportAddressGetRelatedAddress(&copy)));
        EXPECT_EQ(QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Passive,
                  *QelTransportAddressGetConnectionMode(&copy));
        EXPECT_EQ(5000, QelTransportAddressGetMinPort(&copy));
        EXPECT_EQ(6000, QelTransportAddressGetMaxPort(&copy));
        EXPECT_EQ(QEL_TRANSPORT_ADDRESS_STATE_Pending, QelTransportAddressGetState(&copy));
        EXPECT_TRUE(QelTransportAddressGetDefault(&copy));

        // Assignment frees the old data first; self-assignment changes nothing.
        ASSERT_NE(nullptr, QelTransportAddressAssign(&copy, &original));
        // Still two: the copy's old block was freed and a new duplicate took its place. Three
        // would mean a leak.
        EXPECT_EQ(2u, fake.live.size());
        // Self-assignment needs care because freeing the old data first would destroy the very
        // source that is about to be copied.
        ASSERT_NE(nullptr, QelTransportAddressAssign(&copy, &copy));
        EXPECT_EQ(2u, fake.live.size());

        // Replacing and clearing free through the slot.
        QelTransportAddressSetPlugInData(&copy, NewData(&fake, "other"));
        EXPECT_EQ(2u, fake.live.size());
        QelTransportAddressClearPlugInData(&copy);
        EXPECT_EQ(1u, fake.live.size());

        // A failing copy leaves nothing behind.
        fake.failCopy = true;
        QelTransportAddress failed;
        // The refused copy returns null and is not destructed; the one remaining block is the
        // original's.
        EXPECT_EQ(nullptr, QelTransportAddressConstructCopy(&failed, &original));
        EXPECT_EQ(1u, fake.live.size());
        fake.failCopy = false;

        QelTransportAddressDestruct(&copy);
        QelTransportAddressDestruct(&original);
    }
    // Checked after both destructs, when no address is left that could own a block.
    EXPECT_TRUE(fake.live.empty());

    fake.failConstruct = true;
    QelTransportAddress address;
    EXPECT_EQ(nullptr, QelTransportAddressConstructDefault(&address, &fake.base));
    EXPECT_TRUE(fake.live.empty());
}

TEST_F(QelTransportAddressTest, CopyWithoutCopySlotDropsThePlugInData)
{
    DataTransport fake;
    MakeDataTransport(&fake);
    // Only the copy slot is removed. The free slot stays, so the original's block is still
    // released by its destruct.
    fake.table.copyAddressPlugInData = nullptr;
    QelTransportAddress original;
    ASSERT_NE(nullptr, QelTransportAddressConstructDefault(&original, &fake.base));
    QelTransportAddress copy;
    ASSERT_NE(nullptr, QelTransportAddressConstructCopy(&copy, &original));
    EXPECT_EQ(nullptr, QelTransportAddressGetPlugInData(&copy));
    // The flag must go together with the pointer, or the copy would claim plug-in data that it
    // does not have.
    EXPECT_EQ(0, copy.flags & QEL_TRANSPORT_ADDRESS_HAS_PLUGIN_DATA);
    QelTransportAddressDestruct(&copy);
    QelTransportAddressDestruct(&original);
    EXPECT_TRUE(fake.live.empty());
}

TEST_F(QelTransportAddressTest, FoundationIsAssignedInPlaceOrReplaced)
{
    PlainTransport plain;
    QelTransportAddress address;
    QelTransportAddressConstructDefault(&address, &plain.base);
    QelAllocator* allocator = QelMallocAllocatorGetDefault();
    // A second allocator object of the same kind, so that the two differ only in their address.
    QelAllocator other;
    QelMallocAllocatorConstruct(&other);
    ASSERT_TRUE(QelTransportAddressSetFoundation(&address, "a", allocator));
    // The same allocator as before, so the existing string can take the longer text.
    ASSERT_TRUE(QelTransportAddressSetFoundation(&address, "bb", allocator));
    EXPECT_STREQ("bb", QelStringGetCStr(QelTransportAddressGetFoundation(&address)));
    // Another allocator cannot reuse the old string, so the foundation is rebuilt; its allocator
    // field shows which one owns it now.
    ASSERT_TRUE(QelTransportAddressSetFoundation(&address, "ccc", &other));
    EXPECT_EQ(&other, QelTransportAddressGetFoundation(&address)->allocator);
    QelTransportAddressClearFoundation(&address);
    EXPECT_EQ(nullptr, QelTransportAddressGetFoundation(&address));
    QelTransportAddressDestruct(&address);
    // Comes last, because a string made with this allocator has to be released while the allocator
    // still exists.
    QelMallocAllocatorDestruct(&other);
}

TEST_F(QelTransportAddressTest, TextsOfModesTypesAndStates)
{
    // Names match as a whole and without regard to case: "HOST" is accepted, while the longer
    // "relayed" and the shortened "hos" are not. For rejected texts the type is a placeholder that
    // is not compared.
    const struct
    {
        const char* text;
        bool known;
        QelTransportAddressType type;
    } types[] = {
        {"host", true, 1},  {"HOST", true, 1},     {"Srflx", true, 2}, {"prflx", true, 3},
        {"relay", true, 4}, {"relayed", false, 0}, {"hos", false, 0},  {"", false, 0},
    };
    for (const auto& t : types)
    {
        QelTransportAddressType type = 0;
        EXPECT_EQ(t.known, QelTransportAddressTypeParseString(t.text, &type)) << t.text;
        if (t.known)
        {
            EXPECT_EQ(t.type, type) << t.text;
        }
    }
    EXPECT_STREQ("srflx",
                 QelTransportAddressTypeGetString(QEL_TRANSPORT_ADDRESS_TYPE_ServerReflexive));
    EXPECT_STREQ("relay", QelTransportAddressTypeGetString(QEL_TRANSPORT_ADDRESS_TYPE_Relayed));

    QelTransportAddressConnectionMode mode = 0;
    EXPECT_TRUE(QelTransportAddressConnectionModeParseString("SO", &mode));
    EXPECT_EQ(QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_SimultaneousOpen, mode);
    // The accepted texts are the short forms, so "active" fails although the mode itself exists
    // and prints as "act".
    EXPECT_FALSE(QelTransportAddressConnectionModeParseString("active", &mode));
    EXPECT_STREQ("act", QelTransportAddressConnectionModeGetString(
                            QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Active));
    EXPECT_STREQ("duplicate",
                 QelTransportAddressStateGetString(QEL_TRANSPORT_ADDRESS_STATE_Duplicate));
    EXPECT_STREQ("valid", QelTransportAddressStateGetString(QEL_TRANSPORT_ADDRESS_STATE_Valid));
}

// A plain TEST, so the fixture's initialisation does not run. EXPECT_DEATH runs each statement in
// a child process, which leaves the address here intact for the destruct at the end.
TEST(QelTransportAddressDeathTest, UndefinedOperationsStopTheProcess)
{
    PlainTransport plain;
    QelTransportAddress address;
    QelTransportAddressConstructDefault(&address, &plain.base);
    // The value 5 lies just past the four types, 1 to 4, that have names.
    EXPECT_DEATH(QelTransportAddressTypeGetString(5), "Assertion failed");
    EXPECT_DEATH(QelTransportAddressEqual(&address, &address), "QEL_FALSE");
    EXPECT_DEATH(QelTransportAddressLess(&address, &address), "QEL_FALSE");
    QelSocketAddress unix = Socket("1.2.3.4:5");
    // Starts from a valid address and overwrites only its family, so the family check is what
    // stops the call. The bars in the expected message are escaped because a bare one means "or"
    // in a regular expression.
    unix.ipAddress.family = AF_UNIX;
    EXPECT_DEATH(QelTransportAddressSetAddress(&address, &unix),
                 "af == QEL_IPADDRESSFAMILY_IPV4 \\|\\| af == QEL_IPADDRESSFAMILY_IPV6");
    QelTransportAddressDestruct(&address);
}

TEST_F(QelTransportAddressTest, DefaultAddressOfAVector)
{
    PlainTransport plain;
    QelVector_QelTransportAddress vector;
    QelVector_QelTransportAddressConstructDefault(&vector, QelMallocAllocatorGetDefault());
    EXPECT_EQ(nullptr, QelTransportAddressVectorGetDefaultAddress(&vector));
    for (int i = 0; i < 3; ++i)
    {
        QelTransportAddress address;
        QelTransportAddressConstructDefault(&address, &plain.base);
        // Priorities rise with the index: 0, 1, 2. The first address is still the fallback below,
        // which shows that position decides there and not the highest priority.
        QelTransportAddressSetPriority(&address, static_cast<uint32_t>(i));
        ASSERT_TRUE(QelVector_QelTransportAddressPushBack(&vector, &address));
        // The vector holds its own copy, so the local address is destructed in each round.
        QelTransportAddressDestruct(&address);
    }
    EXPECT_EQ(QelVector_QelTransportAddressAt(&vector, 0),
              QelTransportAddressVectorGetDefaultAddress(&vector));
    // Marks the last element, so the result can no longer come from the fallback to the first.
    QelTransportAddressSetDefault(QelVector_QelTransportAddressAt(&vector, 2), true);
    EXPECT_EQ(QelVector_QelTransportAddressAt(&vector, 2),
              QelTransportAddressVectorGetDefaultAddress(&vector));
    QelVector_QelTransportAddressDestruct(&vector);
}

// Returns a constructed record that the caller must destruct. The name string is released before
// the return, so the record cannot rely on it.
QelNetworkInterface Record(const char* name, bool up, QelNetworkInterfaceType type,
                           const char* address)
{
    QelString text;
    QelStringConstructCStr(&text, name, QelMallocAllocatorGetDefault());
    QelNetworkInterface record;
    QelSocketAddress socketAddress = Socket(address);
    EXPECT_NE(nullptr, QelNetworkInterfaceConstructFromSocketAddress(&record, &text, up, type,
                                                                     &socketAddress, nullptr, 0));
    QelStringDestruct(&text);
    return record;
}

// lo0 (loopback, up), en0 (up, two addresses), en1 (down): the vector
// gains the two en0 addresses, in interface order, behind what it held.
TEST_F(QelTransportAddressTest, VectorFromNetworkInterfacesTakesUsableNonLoopbackRecords)
{
    DataTransport fake;
    MakeDataTransport(&fake);
    QelAllocator* allocator = QelMallocAllocatorGetDefault();
    QelVector_QelNetworkInterface interfaces;
    QelVector_QelNetworkInterfaceConstructDefault(&interfaces, allocator);
    QelNetworkInterface records[] = {
        Record("lo0", true, QEL_NETWORK_INTERFACE_TYPE_Loopback, "127.0.0.1:0"),
        Record("en0", true, QEL_NETWORK_INTERFACE_TYPE_Ethernet, "192.168.1.20:0"),
        Record("en0", true, QEL_NETWORK_INTERFACE_TYPE_Ethernet, "[2001:db8::20]:0"),
        Record("en1", false, QEL_NETWORK_INTERFACE_TYPE_WiFi, "0.0.0.0:0"),
    };
    for (QelNetworkInterface& record : records)
    {
        // The push copies the record, which is why the local one is destructed straight after it.
        ASSERT_TRUE(QelVector_QelNetworkInterfacePushBack(&interfaces, &record));
        QelNetworkInterfaceDestruct(&record);
    }

    QelVector_QelTransportAddress vector;
    QelVector_QelTransportAddressConstructDefault(&vector, allocator);
    QelTransportAddress first;
    // An address with a tag but no socket address; it reads "tag/" and makes it possible to see
    // that building appends behind existing elements.
    QelTransportAddressConstructDefault(&first, &fake.base);
    ASSERT_TRUE(QelVector_QelTransportAddressPushBack(&vector, &first));
    QelTransportAddressDestruct(&first);

    ASSERT_TRUE(
        QelTransportAddressBuildVectorFromNetworkInterfaces(&vector, &interfaces, &fake.base));
    // One address from before plus the two of en0.
    ASSERT_EQ(3u, QelVector_QelTransportAddressSize(&vector));
    EXPECT_EQ("tag/", Text(QelVector_QelTransportAddressAt(&vector, 0)));
    EXPECT_EQ("tag/192.168.1.20:0", Text(QelVector_QelTransportAddressAt(&vector, 1)));
    EXPECT_EQ("tag/[2001:db8::20]:0", Text(QelVector_QelTransportAddressAt(&vector, 2)));
    EXPECT_EQ(3u, fake.live.size()); // temporaries freed

    // A transport that cannot build the address empties the vector.
    fake.failConstruct = true;
    EXPECT_FALSE(
        QelTransportAddressBuildVectorFromNetworkInterfaces(&vector, &interfaces, &fake.base));
    // The failure also removes the elements that were there before the call, not just those it was
    // adding, and their blocks are freed with them.
    EXPECT_EQ(0u, QelVector_QelTransportAddressSize(&vector));
    EXPECT_TRUE(fake.live.empty());

    QelVector_QelTransportAddressDestruct(&vector);
    QelVector_QelNetworkInterfaceDestruct(&interfaces);
}

} // namespace
