// The translation between the signalling model and the capability
// description: a whole description through the wire and back, and the
// defaults, drops and failures of each record.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "QelVuzuInit.h"
#include "QelVuzuTestSupport.h"
#include "QelVuzuTranslation.h"
#include "SDK/Qel/Signaling/QelSignalingInit.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

using vuzutest::EncodeCaps;
using vuzutest::Parsed;
using vuzutest::Text;

namespace
{

// The relay transport's text of an address is "relay/" and its socket
// address, padded with '-' up to this many characters when it is longer.
size_t g_relayTextLength = 0;

bool RelayFromString(QelTransport*, QelTransportAddress* address, const char* text, size_t length)
{
    QelSocketAddress socketAddress;
    // The length is tested first: the text comes with a length, and neither the prefix comparison
    // nor the step past it may run on a shorter one. The address is set only after the rest has
    // parsed, so a refused text leaves it untouched.
    return length > 6 && strncmp(text, "relay/", 6) == 0 &&
           QelSocketAddressConstructCStrLen(&socketAddress, text + 6, length - 6) != nullptr &&
           QelTransportAddressSetAddress(address, &socketAddress);
}

// Writes the text of an address and returns its full length, also when the buffer is too small.
// The caller can compare the result with the buffer size to learn that the text was cut.
size_t RelayAsString(QelTransport*, const QelTransportAddress* address, char* buffer, size_t size)
{
    // Starts empty, so an address without a socket address gives just "relay/".
    char socketText[QEL_SOCKETADDRESS_STRING_SIZE] = "";
    if (const QelSocketAddress* a = QelTransportAddressGetAddress(address))
        QelSocketAddressAsStr(a, socketText, sizeof socketText);
    std::string text = std::string("relay/") + socketText;
    if (text.size() < g_relayTextLength)
        text.append(g_relayTextLength - text.size(), '-');
    // Writes at most size - 1 characters and the closing zero, whatever the length of the text.
    snprintf(buffer, size, "%s", text.c_str());
    return text.size();
}

// The text its own transport gives for an address, so a relay address keeps its prefix.
std::string AddressText(const QelTransportAddress* a)
{
    char text[512];
    QelTransportAddressGetAddressAsStr(a, text, sizeof text);
    return text;
}

// Everything a transport address carries, as text.
std::string Describe(const QelTransportAddress* a)
{
    std::string s = std::string(QelTransportGetName(QelTransportAddressGetTransport(a))) + " " +
                    (QelTransportAddressGetAddress(a) ? AddressText(a) : "(none)");
    // Tested by pointer, so an empty foundation prints " f=" and differs from a missing one.
    if (const QelString* f = QelTransportAddressGetFoundation(a))
        s += " f=" + Text(f);
    if (const uint32_t* p = QelTransportAddressGetPriority(a))
        s += " p=" + std::to_string(*p);
    if (const QelTransportAddressType* t = QelTransportAddressGetType(a))
        s += " t=" + std::to_string(*t);
    // The scope id is added by hand because the text of the socket address does not show it: a
    // related address received as "[fe80::1%3]:9" is described as "[fe80::1]:9%3".
    if (const QelSocketAddress* r = QelTransportAddressGetRelatedAddress(a))
    {
        char text[QEL_SOCKETADDRESS_STRING_SIZE];
        QelSocketAddressAsStr(r, text, sizeof text);
        s += std::string(" r=") + text + "%" + std::to_string(QelSocketAddressGetScopeId(r));
    }
    if (const QelTransportAddressConnectionMode* m = QelTransportAddressGetConnectionMode(a))
        s += " m=" + std::to_string(*m);
    // Only a set flag is printed, so an address marked false and one not marked at all look alike
    // here.
    if (QelTransportAddressGetDefault(a))
        s += " default";
    return s;
}

// Two lower-case digits for each byte, and an empty text for no bytes; keys are compared in this
// form so that a failure shows the bytes.
std::string Hex(const uint8_t* bytes, size_t length)
{
    std::string s;
    // Room for two digits and the closing zero.
    char two[3];
    for (size_t i = 0; i < length; ++i)
    {
        snprintf(two, sizeof two, "%02x", bytes[i]);
        s += two;
    }
    return s;
}

// Each property brings its own leading space, so the result can be appended to a line and an empty
// list adds nothing. A property with an empty value still shows, as " pli=".
std::string Describe(const QelVector_QelProperty* properties)
{
    std::string s;
    for (const QelProperty* p = properties->begin; p != properties->end; ++p)
        s += " " + Text(&p->name) + "=" + Text(&p->value);
    return s;
}

// The brackets keep the parameters with their message: "nack" with an empty "pli" gives " [nack
// pli=]".
std::string Describe(const QelVector_QelFeedbackMessage* messages)
{
    std::string s;
    for (const QelFeedbackMessage* m = messages->begin; m != messages->end; ++m)
        s += " [" + Text(&m->name) + Describe(&m->params) + "]";
    return s;
}

// Everything the description carries of a set of capabilities, one line per
// record, for comparing field by field.
std::string Describe(const QelSessionCapabilities* caps)
{
    // The present flags get lines of their own, apart from the records they go with. A list that
    // is present but empty therefore differs from one that is absent, which the received cases
    // rely on. A field that is not printed here is not compared by the tests, so a newly
    // translated field has to be added.
    std::string s = "bandwidth " + std::to_string(caps->bandwidth) + "\n";
    if (caps->connectionsPresent)
        s += "connections\n";
    for (const QelConnection* c = caps->connections.begin; c != caps->connections.end; ++c)
    {
        s += "connection " + std::to_string(c->id) + " " + QelSourceTypeToStr(c->sourceType) +
             " profile " + std::to_string(c->profile);
        // Null means no user name was set, which is not the same as an empty one.
        if (const char* u = QelConnectionGetUsername(c))
            s += std::string(" user ") + u;
        if (const char* p = QelConnectionGetPassword(c))
            s += std::string(" password ") + p;
        s += "\n";
        for (const QelComponent* k = c->components.begin; k != c->components.end; ++k)
        {
            s += " component " + std::to_string(k->type);
            // The mode is printed only when its flag is set, while the lengths are printed even
            // when 0. An authentication by HMAC with no mode, key length 0 and tag length 32 reads
            // " auth HMAC/0/32".
            if (const QelEncryptDescription* e = k->encryption)
                s += " enc " + Text(&e->method) + (e->modePresent ? "/" + Text(&e->mode) : "") +
                     "/" + std::to_string(e->keyLength);
            if (const QelAuthDescription* a = k->authentication)
                s += " auth " + Text(&a->method) + (a->modePresent ? "/" + Text(&a->mode) : "") +
                     "/" + std::to_string(a->keyLength) + "/" + std::to_string(a->tagLength);
            s += "\n";
            for (const QelTransportAddress* a = k->addresses.begin; a != k->addresses.end; ++a)
                s += "  address " + Describe(a) + "\n";
        }
        // The flag is separate from the list: when all received media are left out, this line
        // still appears and no media follow it.
        if (c->mediaSet)
            s += " media\n";
        for (const QelMedia* m = c->media.begin; m != c->media.end; ++m)
        {
            // Payload type, codec, clock rate and channels, as in "8 PCMA/8000/1". A media
            // received without a channel count shows 1.
            s += "  " + std::to_string(m->payloadType) + " " + Text(&m->codecMimeType) + "/" +
                 std::to_string(m->clockRate) + "/" + std::to_string(m->numberOfChannels);
            if (m->hasAssociatedPayloadType)
                s += " apt " + std::to_string(m->associatedPayloadType);
            // As with media, the flag tells an empty list of bindings from none.
            if (m->bindingsPresent)
            {
                s += " bindings";
                for (const QelUint* b = m->bindings.begin; b != m->bindings.end; ++b)
                    s += " " + std::to_string(*b);
            }
            s += Describe(&m->properties) + Describe(&m->feedbackMessages) + "\n";
        }
        if (c->feedbackMessagesSet)
            s += " feedback" + Describe(&c->feedbackMessages) + "\n";
        if (c->extensionHeadersSet)
        {
            // The uri, id and direction of a header are joined as "b#2/2", and "in use" shows
            // whether the connection has been told to use its headers.
            s += std::string(" headers") + (c->usingExtensionHeaders ? " in use" : "");
            for (const QelExtensionHeader* h = c->extensionHeaders.begin;
                 h != c->extensionHeaders.end; ++h)
                s += " " + Text(&h->uri) + "#" + std::to_string(h->id) + "/" +
                     std::to_string(h->direction);
            s += "\n";
        }
        if (c->srtp != nullptr)
        {
            s += " srtp\n";
            // Key and salt are shown as decoded bytes, the MKI as its text with its length behind
            // the slash. An empty salt leaves two spaces in the line, which the expected texts
            // have to repeat.
            for (const QelMasterKey* k = c->srtp->keys.begin; k != c->srtp->keys.end; ++k)
                s += "  key " + Hex(QelMasterKeyGetKey(k), k->keyLength) + " salt " +
                     Hex(QelMasterKeyGetSalt(k), k->saltLength) +
                     (k->mkiPresent ? " mki " + Text(&k->mki) + "/" + std::to_string(k->mkiLength)
                                    : "") +
                     " kdr " + std::to_string(k->keyDerivationRate) + " rws " +
                     std::to_string(k->replayWindowSize) + " life " + std::to_string(k->lifetime) +
                     "\n";
        }
    }
    if (caps->sourcesPresent)
        s += "sources\n";
    // The quotes make an empty name visible as ''.
    for (const QelSource* src = caps->sources.begin; src != caps->sources.end; ++src)
        s += "source " + std::to_string(src->id) + " " + QelSourceTypeToStr(src->type) + " '" +
             Text(&src->name) + "'" +
             (src->hasSecondaryId ? " second " + std::to_string(src->secondaryId) : "") +
             (src->enabled ? " enabled" : "") + Describe(&src->properties) + "\n";
    if (caps->extensionsPresent)
    {
        s += "extensions";
        for (const QelString* e = caps->extensions.begin; e != caps->extensions.end; ++e)
            s += " " + Text(e);
        s += "\n";
    }
    return s;
}

// Brings up both modules and a transport manager that knows two transports: UDP, which has only a
// name, and a relay with its own functions for reading and writing addresses.
class VuzuTranslationTest : public ::testing::Test
{
  protected:
    // Each step rests on the ones before it: the modules come first, and each plug-in is filled in
    // before the transport built on it is registered under its name.
    void SetUp() override
    {
        ASSERT_TRUE(QelSignalingInitialize());
        ASSERT_TRUE(QelVuzuInitialize());
        udpPlugIn.name = "UDP";
        QelTransportConstructBase(&udp, &udpPlugIn);
        relayPlugIn.name = "RELAY";
        // With these two set, relay addresses go through the functions above in both directions.
        // UDP leaves them null and shows how a transport without its own text form behaves.
        relayPlugIn.constructAddressFromString = RelayFromString;
        relayPlugIn.getAddressAsString = RelayAsString;
        QelTransportConstructBase(&relay, &relayPlugIn);
        QelTransportManagerConstruct(&manager, QelMallocAllocatorGet());
        ASSERT_TRUE(QelTransportManagerRegisterTransport(&manager, &udp));
        ASSERT_TRUE(QelTransportManagerRegisterTransport(&manager, &relay));
        // The padding is a global, so a value left by an earlier test has to be cleared here or it
        // would lengthen the relay texts of this one.
        g_relayTextLength = 0;
    }
    // Takes down in the reverse order of SetUp: the manager goes while its transports still exist,
    // and the modules go last.
    void TearDown() override
    {
        QelTransportManagerDestruct(&manager);
        QelTransportDestructBase(&relay);
        QelTransportDestructBase(&udp);
        QelVuzuUninitialize();
        QelSignalingUninitialize();
    }

    // Builds an address from text and hands it to the caller, who has to destruct it or pass it to
    // AddAddress. An empty text is accepted and gives an address with a transport but no socket
    // address.
    QelTransportAddress Address(QelTransport* transport, const char* text)
    {
        QelTransportAddress a;
        EXPECT_NE(nullptr,
                  QelTransportAddressConstructFromString(&a, transport, text, strlen(text)));
        return a;
    }
    // Takes over the address. The parameter is a plain copy of the caller's struct and shares what
    // it owns, so after the call the caller must neither use nor destruct its own. The component
    // keeps a copy of its own.
    void AddAddress(QelComponent* component, QelTransportAddress a)
    {
        EXPECT_TRUE(QelComponentAddAddress(component, &a));
        QelTransportAddressDestruct(&a);
    }

    // A description with every record the translation carries.
    void BuildModel(QelSessionCapabilities* caps, QelAllocator* a)
    {
        // Everything is built with the allocator passed in, and the caller destructs the result.
        // Each part is made as a local, copied into its parent and destructed at once.
        QelSessionCapabilitiesConstructDefault(caps, a);
        caps->bandwidth = 1500;

        // The audio connection carries nearly all of the optional records; the video connection
        // further down has next to none.
        QelConnection audio;
        QelConnectionConstruct(&audio, 1, QEL_SOURCETYPE_AUDIO, QEL_PROFILE_AVPF, a);
        QelConnectionSetUsername(&audio, "uf");
        // The ampersand and the quote have to be escaped on the wire and come back as single
        // characters.
        QelConnectionSetPassword(&audio, "p&w\"");
        QelComponent rtp;
        QelComponentConstruct(&rtp, QEL_COMPONENT_RTP, nullptr, a);
        QelComponentSetEncryptionCStr(&rtp, "AES", "CM", 128);
        QelComponentSetAuthenticationCStr(&rtp, "HMAC", "SHA-1", 160, 80);
        // Three addresses that differ in what they carry: one with foundation, priority, type and
        // default flag, an IPv6 one with a related address and a connection mode, and a relay
        // address with no optional field.
        QelTransportAddress host = Address(&udp, "10.0.0.1:5000");
        QelTransportAddressSetFoundation(&host, "f1", a);
        QelTransportAddressSetPriority(&host, 2130706431u);
        QelTransportAddressSetType(&host, QEL_TRANSPORT_ADDRESS_TYPE_Host);
        QelTransportAddressSetDefault(&host, true);
        AddAddress(&rtp, host);
        QelTransportAddress reflexive = Address(&udp, "[2001:db8::1]:6000");
        QelTransportAddressSetType(&reflexive, QEL_TRANSPORT_ADDRESS_TYPE_ServerReflexive);
        QelSocketAddress related;
        QelSocketAddressConstructCStr(&related, "10.0.0.1:5000");
        QelTransportAddressSetRelatedAddress(&reflexive, &related);
        QelTransportAddressSetConnectionMode(&reflexive,
                                             QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Passive);
        AddAddress(&rtp, reflexive);
        AddAddress(&rtp, Address(&relay, "relay/10.1.1.1:7000"));
        QelConnectionAddComponent(&audio, &rtp);
        QelComponentDestruct(&rtp);
        QelComponent rtcp;
        QelComponentConstruct(&rtcp, QEL_COMPONENT_RTCP, nullptr, a);
        // No mode and a key length of 0, so the optional parts of the authentication are also seen
        // in their absent state.
        QelComponentSetAuthenticationCStr(&rtcp, "HMAC", nullptr, 0, 32);
        AddAddress(&rtcp, Address(&udp, "10.0.0.1:5001"));
        QelConnectionAddComponent(&audio, &rtcp);
        QelComponentDestruct(&rtcp);

        // The media go from bare to full: one with only a clock rate, one with channels, a
        // property and feedback, and one with an associated payload type and bindings.
        QelVector_QelMedia media;
        QelVector_QelMediaConstructDefault(&media, a);
        QelMedia m;
        QelMediaConstruct(&m, 0, "PCMU", a);
        QelMediaSetClockRate(&m, 8000);
        QelVector_QelMediaPushBack(&media, &m);
        QelMediaDestruct(&m);
        QelMediaConstruct(&m, 111, "opus", a);
        QelMediaSetClockRate(&m, 48000);
        QelMediaSetNumberOfChannels(&m, 2);
        QelProperty property;
        QelPropertyConstructCStr(&property, "useinbandfec", "1", a);
        QelMediaAddProperty(&m, &property);
        QelPropertyDestruct(&property);
        QelVector_QelFeedbackMessage messages;
        QelVector_QelFeedbackMessageConstructDefault(&messages, a);
        QelFeedbackMessage nack;
        QelFeedbackMessageConstruct(&nack, "nack", a);
        // A parameter with an empty value has to survive the trip, as an empty element that is not
        // taken for a missing one.
        QelPropertyConstructCStr(&property, "pli", "", a);
        QelVector_QelPropertyPushBack(&nack.params, &property);
        QelPropertyDestruct(&property);
        QelVector_QelFeedbackMessagePushBack(&messages, &nack);
        QelFeedbackMessageDestruct(&nack);
        QelMediaSetFeedbackMessages(&m, &messages);
        QelVector_QelMediaPushBack(&media, &m);
        QelMediaDestruct(&m);
        QelMediaConstructRtx(&m, 97, 90000, 96, a);
        QelMediaAddBinding(&m, 1);
        QelMediaAddBinding(&m, 2);
        QelVector_QelMediaPushBack(&media, &m);
        QelMediaDestruct(&m);
        QelConnectionSetMedia(&audio, &media);
        QelVector_QelMediaDestruct(&media);

        QelFeedbackMessageConstruct(&nack, "ccm fir", a);
        // The vector is used a second time, now for the feedback of the connection as a whole. The
        // media already has its own copy of the first content.
        QelVector_QelFeedbackMessageClear(&messages);
        QelVector_QelFeedbackMessagePushBack(&messages, &nack);
        QelFeedbackMessageDestruct(&nack);
        QelConnectionSetFeedbackMessages(&audio, &messages);
        QelVector_QelFeedbackMessageDestruct(&messages);

        QelVector_QelExtensionHeader headers;
        QelVector_QelExtensionHeaderConstructDefault(&headers, a);
        QelExtensionHeader header;
        QelExtensionHeaderConstruct(&header, "urn:ietf:params:rtp-hdrext:ssrc-audio-level", 1, a);
        QelExtensionHeaderSetDirection(&header, QEL_EXTENSION_HEADER_DIRECTION_SENDONLY);
        QelVector_QelExtensionHeaderPushBack(&headers, &header);
        QelExtensionHeaderDestruct(&header);
        QelExtensionHeaderConstruct(&header, "urn:b", 2, a);
        QelExtensionHeaderSetDirection(&header, QEL_EXTENSION_HEADER_DIRECTION_SENDRECV);
        QelVector_QelExtensionHeaderPushBack(&headers, &header);
        QelExtensionHeaderDestruct(&header);
        QelConnectionSetExtensionHeaders(&audio, &headers);
        // A received connection that has headers comes back marked as using them. The model needs
        // the same mark, or the two descriptions would differ by "in use".
        QelConnectionUseExtensionHeaders(&audio);
        QelVector_QelExtensionHeaderDestruct(&headers);

        QelSrtp srtp;
        QelSrtpConstruct(&srtp, a);
        // The sizes cover two cases of base64: 30 bytes fill ten groups exactly, while 14 bytes
        // leave a last group of two bytes that needs one padding character.
        uint8_t key[30], salt[14];
        // The cast keeps the low eight bits, so the bytes run 250, 31, 68 and on, with values
        // above 127 that would show a sign error.
        for (size_t i = 0; i < sizeof key; ++i)
            key[i] = static_cast<uint8_t>(i * 37 + 250);
        for (size_t i = 0; i < sizeof salt; ++i)
            salt[i] = static_cast<uint8_t>(255 - i * 11);
        QelMasterKey k;
        QelMasterKeyConstruct(&k, salt, sizeof salt, key, sizeof key, a);
        // The first key sets every optional field.
        QelMasterKeySetMkiData(&k, "1", 4);
        QelMasterKeySetKeyDerivationRate(&k, 2);
        QelMasterKeySetReplayWindowSize(&k, 64);
        QelMasterKeySetLifeTime(&k, 100);
        QelSrtpInsertMasterKey(&srtp, &k);
        QelMasterKeyDestruct(&k);
        // The second key sets none of them and takes only the first salt byte and the first two
        // key bytes, which gives the two lengths of base64 padding in one record.
        QelMasterKeyConstruct(&k, salt, 1, key, 2, a);
        QelSrtpInsertMasterKey(&srtp, &k);
        QelMasterKeyDestruct(&k);
        QelConnectionSetSrtp(&audio, &srtp);
        QelSrtpDestruct(&srtp);
        QelVector_QelConnectionPushBack(&caps->connections, &audio);
        QelConnectionDestruct(&audio);

        QelConnection video;
        QelConnectionConstruct(&video, 2, QEL_SOURCETYPE_VIDEO, QEL_PROFILE_AVP, a);
        QelComponentConstruct(&rtp, QEL_COMPONENT_RTP, nullptr, a);
        // An address with a transport and no socket address is legal and has to travel as an empty
        // value.
        AddAddress(&rtp, Address(&udp, ""));
        QelConnectionAddComponent(&video, &rtp);
        QelComponentDestruct(&rtp);
        QelVector_QelConnectionPushBack(&caps->connections, &video);
        QelConnectionDestruct(&video);
        // Pushing onto the vector does not touch the flag beside it, so it is set by hand. The
        // received model has the flag set, and Describe compares it.
        caps->connectionsPresent = true;

        QelSource source;
        // One source with every field and one with only type and id, so that the empty name and
        // the disabled state are sent too.
        QelSourceConstruct(&source, QEL_SOURCETYPE_VIDEO, 5, a);
        QelSourceSetNameCStr(&source, "Cam <1>");
        QelSourceSetSecondaryId(&source, 6);
        QelSourceSetMode(&source, true);
        QelPropertyConstructCStr(&property, "k", "v", a);
        QelSourceAddProperty(&source, &property);
        QelPropertyDestruct(&property);
        QelVector_QelSourcePushBack(&caps->sources, &source);
        QelSourceDestruct(&source);
        QelSourceConstruct(&source, QEL_SOURCETYPE_AUDIO, 7, a);
        QelVector_QelSourcePushBack(&caps->sources, &source);
        QelSourceDestruct(&source);
        caps->sourcesPresent = true;

        // Two names, to show that their order is kept.
        for (const char* name : {"a", "b"})
        {
            QelString s;
            QelStringConstructCStr(&s, name, a);
            QelVector_QelStringPushBack(&caps->extensions, &s);
            QelStringDestruct(&s);
        }
        caps->extensionsPresent = true;
    }

    // The model received from a description in text; NULL when the
    // translation fails.
    QelSessionCapabilities* Receive(const std::string& capsText, QelSessionCapabilities* caps,
                                    QelAllocator* a = QelMallocAllocatorGet())
    {
        // The document lives only until this function returns, so the model must not point into
        // it. The caller destructs the model only when the result is not null.
        Parsed parsed("<doc>" + capsText + "</doc>");
        EXPECT_NE(nullptr, parsed.doc) << capsText;
        if (parsed.doc == nullptr)
            return nullptr;
        return QelSessionCapabilitiesConstructFromVuzu(caps, parsed.Caps(), &manager, a);
    }

    std::string Send(const QelSessionCapabilities* caps, bool compact = true)
    {
        // The description is a temporary step between model and text. A failure is only recorded
        // here, because a fatal assertion needs a function that returns nothing.
        QelVuzuCapabilities vuzu;
        EXPECT_NE(nullptr,
                  QelVuzuCapabilitiesConstructFromGeneric(&vuzu, caps, QelMallocAllocatorGet()));
        std::string text = EncodeCaps(&vuzu, compact);
        QelVuzuCapabilitiesDestruct(&vuzu);
        return text;
    }

    // The braces set every member to zero, so a function that SetUp does not fill in is null. The
    // transports and the manager below are constructed in SetUp.
    QelTransportPlugIn udpPlugIn{};
    QelTransportPlugIn relayPlugIn{};
    QelTransport udp;
    QelTransport relay;
    QelTransportManager manager;
};

// Sends the full model, receives it into a second one and compares both their descriptions and the
// text each of them produces.
TEST_F(VuzuTranslationTest, ADescriptionTravelsAndComesBackFieldByField)
{
    QelTestAllocator test;
    QelSessionCapabilities model;
    BuildModel(&model, test.Get());
    // Both tag forms have to carry the same content, so each goes through the whole trip.
    for (bool compact : {true, false})
    {
        const std::string text = Send(&model, compact);
        EXPECT_EQ("", xmltest::XmlLint({text}, compact ? "caps_short" : "caps_long"));
        QelSessionCapabilities back;
        ASSERT_NE(nullptr, Receive(text, &back, test.Get())) << text;
        EXPECT_EQ(Describe(&model), Describe(&back));
        // These three are not part of the description, so they show what a received model is given
        // in their place: no limit set, selection allowed, no focus.
        EXPECT_EQ(-1, back.maxSources);
        EXPECT_TRUE(back.sourceSelection);
        EXPECT_FALSE(back.focus);
        // What goes out again is what came in.
        EXPECT_EQ(text, Send(&back, compact));
        // Each round builds a new model into the same variable, so the old one has to be released
        // first.
        QelSessionCapabilitiesDestruct(&back);
    }
    QelSessionCapabilitiesDestruct(&model);
}

// Checks the exact text written for an empty model, for lists that are present but empty, and for
// records that hold defaults or values at the edge of their range.
TEST_F(VuzuTranslationTest, WhatAModelWritesOut)
{
    QelTestAllocator test;
    QelAllocator* a = test.Get();
    QelSessionCapabilities caps;
    QelSessionCapabilitiesConstructDefault(&caps, a);
    // Nothing present: a bandwidth alone, also when it is 0.
    EXPECT_EQ("<caps><bw>0</bw></caps>", Send(&caps));
    // Present but empty lists write nothing; an empty extension list has no
    // element (an extension needs an entry).
    caps.connectionsPresent = caps.sourcesPresent = caps.extensionsPresent = true;
    // Neither of these has an element, so the text below is the same as for the untouched model.
    caps.focus = true;
    caps.maxSources = 4;
    EXPECT_EQ("<caps><bw>0</bw></caps>", Send(&caps));

    QelConnection connection;
    // Profile 0 is not one of the named profiles. Lite is set on purpose, to show that the model's
    // flag is not written.
    QelConnectionConstruct(&connection, 3, QEL_SOURCETYPE_TEXT, 0, a);
    QelConnectionSetLite(&connection, true);
    QelVector_QelMedia media;
    QelVector_QelMediaConstructDefault(&media, a);
    QelMedia m;
    QelMediaConstruct(&m, 0, "PCMU", a); // clock rate 0, one channel
    QelVector_QelMediaPushBack(&media, &m);
    QelMediaDestruct(&m);
    // 127 is the highest payload type that can be written; the test on values above 127 takes the
    // next one.
    QelMediaConstruct(&m, 127, "L16", a);
    QelMediaSetNumberOfChannels(&m, 2);
    QelMediaSetClockRate(&m, 44100);
    QelVector_QelMediaPushBack(&media, &m);
    QelMediaDestruct(&m);
    QelConnectionSetMedia(&connection, &media);
    QelVector_QelMediaDestruct(&media);
    QelVector_QelExtensionHeader headers;
    QelVector_QelExtensionHeaderConstructDefault(&headers, a);
    // The value is used both as id and as direction, so each header in the expected text shows
    // which number its word came from: 0 is sendrecv, 1 inactive, 2 recvonly, 3 sendonly, and 7
    // falls back to sendrecv.
    for (int32_t direction : {0, 1, 2, 3, 7})
    {
        QelExtensionHeader header;
        QelExtensionHeaderConstruct(&header, "u", direction, a);
        QelExtensionHeaderSetDirection(&header, direction);
        QelVector_QelExtensionHeaderPushBack(&headers, &header);
        QelExtensionHeaderDestruct(&header);
    }
    QelConnectionSetExtensionHeaders(&connection, &headers);
    QelVector_QelExtensionHeaderDestruct(&headers);
    QelVector_QelConnectionPushBack(&caps.connections, &connection);
    QelConnectionDestruct(&connection);
    QelSource source;
    QelSourceConstruct(&source, QEL_SOURCETYPE_MESSAGE, 9, a);
    QelVector_QelSourcePushBack(&caps.sources, &source);
    QelSourceDestruct(&source);
    QelString name;
    // The name ends up in an attribute, so the ampersand has to come out as an entity.
    QelStringConstructCStr(&name, "app&data", a);
    QelVector_QelStringPushBack(&caps.extensions, &name);
    QelStringDestruct(&name);
    caps.bandwidth = 64;

    // Profile 0 goes out as AVP; no lite; no clock rate of 0, no channels
    // below 2; every direction written, one above 3 as sendrecv; a disabled
    // source without enabled element but with its (empty) name.
    const std::string text = Send(&caps);
    EXPECT_EQ("<caps><con id=\"3\" type=\"text\" profile=\"AVP\">"
              "<rcv id=\"0\" name=\"PCMU\"></rcv>"
              "<rcv id=\"127\" name=\"L16\"><cr>44100</cr><chns>2</chns></rcv>"
              "<eh direction=\"sendrecv\"><uri>u</uri><id>0</id></eh>"
              "<eh direction=\"inactive\"><uri>u</uri><id>1</id></eh>"
              "<eh direction=\"recvonly\"><uri>u</uri><id>2</id></eh>"
              "<eh direction=\"sendonly\"><uri>u</uri><id>3</id></eh>"
              "<eh direction=\"sendrecv\"><uri>u</uri><id>7</id></eh></con>"
              "<src id=\"9\" name=\"\" type=\"message\"></src>"
              "<ext><body id=\"app&amp;data\"><command>info</command></body></ext>"
              "<bw>64</bw></caps>",
              text);
    EXPECT_EQ("", xmltest::XmlLint({text}, "caps_written"));
    QelSessionCapabilitiesDestruct(&caps);
}

// Model values outside the tables the description is written from: the
// record is left out instead of read past its table.
TEST_F(VuzuTranslationTest, ModelValuesOutsideTheTablesAreLeftOut)
{
    // Each record below has one value that the description has no word for. The test shows how
    // much is lost with it: the component, address, connection or source itself, but not the
    // record around it.
    QelTestAllocator test;
    QelAllocator* a = test.Get();
    QelSessionCapabilities caps;
    QelSessionCapabilitiesConstructDefault(&caps, a);
    caps.connectionsPresent = caps.sourcesPresent = true;
    QelConnection connection;
    QelConnectionConstruct(&connection, 1, QEL_SOURCETYPE_AUDIO, QEL_PROFILE_AVP, a);
    QelComponent component;
    // Component types are 0 for RTP and 1 for RTCP, so 2 is the first value past the table.
    QelComponentConstruct(&component, 2, nullptr, a);
    QelConnectionAddComponent(&connection, &component);
    QelComponentDestruct(&component);
    QelComponentConstruct(&component, QEL_COMPONENT_RTP, nullptr, a);
    QelTransportAddress address = Address(&udp, "10.0.0.1:1");
    // The address is dropped for its type alone, though its transport and socket address are good.
    // Its component is still written, with no address in it.
    QelTransportAddressSetType(&address, 9);
    AddAddress(&component, address);
    QelConnectionAddComponent(&connection, &component);
    QelComponentDestruct(&component);
    QelVector_QelConnectionPushBack(&caps.connections, &connection);
    // The list already holds a copy with the type audio, so the change affects only the second
    // push. Of the two connections, the text below has only the first.
    connection.sourceType = QEL_SOURCETYPE_MAX;
    QelVector_QelConnectionPushBack(&caps.connections, &connection);
    QelConnectionDestruct(&connection);
    QelSource source;
    // A negative type must be caught as well; a check of the upper end alone would let it index in
    // front of the table.
    QelSourceConstruct(&source, -1, 1, a);
    QelVector_QelSourcePushBack(&caps.sources, &source);
    QelSourceDestruct(&source);

    // What remains is the connection with its empty RTP component, and the bandwidth.
    EXPECT_EQ("<caps><con id=\"1\" type=\"audio\" profile=\"AVP\"><comp type=\"RTP\"></comp>"
              "</con><bw>0</bw></caps>",
              Send(&caps));
    QelSessionCapabilitiesDestruct(&caps);
}

// A model with such a payload type is a programming error and stops the process, while the same
// number in a received description only costs that one media.
TEST_F(VuzuTranslationTest, AModelPayloadTypeAbove127IsABrokenInvariant)
{
    QelMedia media;
    QelMediaConstruct(&media, 128, "X", QelMallocAllocatorGet());
    QelVuzuMedia vuzu;
    // The statement runs in a child process. Here in the parent the record is not constructed and
    // must not be destructed.
    EXPECT_DEATH(QelVuzuMediaConstructFromGeneric(&vuzu, &media, QelMallocAllocatorGet()), "");
    QelMediaDestruct(&media);
}

// Receives small descriptions and compares the whole resulting model, so both the defaults for
// what is missing and the line between dropping a record and refusing the description are visible.
TEST_F(VuzuTranslationTest, WhatAReceivedDescriptionYields)
{
    struct Case
    {
        const char* what;
        const char* caps;
        const char* model; // NULL: the whole description fails
    };
    // The expected texts are in the format of Describe. In the key case "/w==" decodes to the byte
    // ff and "AAEC" to 00 01 02. A bad payload type, profile or header direction is dropped or
    // replaced by a default; a bad component type, connection type, source type or base64 text
    // fails the whole description. Source types are read in any case, as VIDEO shows, while
    // component types are not.
    const Case cases[] = {
        {"nothing: sources present and empty, no connections, bandwidth 0", "<caps></caps>",
         "bandwidth 0\nsources\n"},
        {"profiles, component types and source types",
         "<caps><con id=\"1\" type=\"VIDEO\" profile=\"AVPF\"><comp type=\"RTCP/AVPF\"></comp>"
         "</con><con id=\"2\" type=\"audio\" profile=\"AVP\"></con>"
         "<con id=\"3\" type=\"audio\" profile=\"bogus\"><comp type=\"RTP\"></comp></con>"
         "<src id=\"4\" type=\"Application\"><en>true</en></src><bw>9</bw></caps>",
         "bandwidth 9\nconnections\n"
         "connection 1 video profile 2\n component 1\n"
         "connection 2 audio profile 1\n"
         "connection 3 audio profile 1\n component 0\n"
         "sources\nsource 4 application '' enabled\n"},
        {"a media with a payload type above 127 is left out, the rest stays",
         "<caps><con id=\"1\" type=\"audio\" profile=\"AVP\"><rcv id=\"128\" name=\"X\"></rcv>"
         "<rcv id=\"4294967295\" name=\"Y\"></rcv><rcv id=\"8\" name=\"PCMA\"><cr>8000</cr></rcv>"
         "</con></caps>",
         "bandwidth 0\nconnections\nconnection 1 audio profile 1\n media\n  8 PCMA/8000/1\n"
         "sources\n"},
        {"an empty media list is present",
         "<caps><con id=\"1\" type=\"audio\" profile=\"AVP\"><rcv id=\"200\" name=\"X\"></rcv>"
         "</con></caps>",
         "bandwidth 0\nconnections\nconnection 1 audio profile 1\n media\nsources\n"},
        {"extension headers: no direction is inactive, an unknown one sendrecv",
         "<caps><con id=\"1\" type=\"audio\" profile=\"AVP\"><eh><uri>a</uri><id>1</id></eh>"
         "<eh direction=\"recvonly\"><uri>b</uri><id>2</id></eh>"
         "<eh direction=\"bogus\"><uri>c</uri><id>3</id></eh></con></caps>",
         "bandwidth 0\nconnections\nconnection 1 audio profile 1\n"
         " headers in use a#1/1 b#2/2 c#3/0\nsources\n"},
        {"only body entries name extensions",
         "<caps><ext><command id=\"c\"></command><body id=\"a\"><command>info</command></body>"
         "<algorithm id=\"g\"></algorithm><x></x><body id=\"b\"><command>other</command></body>"
         "</ext></caps>",
         "bandwidth 0\nsources\nextensions a b\n"},
        {"an SRTP key: base64 decoded, the MKI kept as text",
         "<caps><con id=\"1\" type=\"audio\" profile=\"AVP\"><srtp><keys><salt>AAEC</salt>"
         "<k>/w==</k><mki>007</mki><len>1</len></keys><keys><salt></salt><k>AA==</k></keys>"
         "</srtp></con></caps>",
         "bandwidth 0\nconnections\nconnection 1 audio profile 1\n srtp\n"
         "  key ff salt 000102 mki 007/1 kdr 0 rws 0 life 0\n"
         "  key 00 salt  kdr 0 rws 0 life 0\nsources\n"},
        {"RTCP is not a component type",
         "<caps><con id=\"1\" type=\"audio\" profile=\"AVP\"><comp type=\"RTCP\"></comp></con>"
         "</caps>",
         nullptr},
        {"component types are case-sensitive",
         "<caps><con id=\"1\" type=\"audio\" profile=\"AVP\"><comp type=\"rtp\"></comp></con>"
         "</caps>",
         nullptr},
        {"an unknown connection type",
         "<caps><con id=\"1\" type=\"smell\" profile=\"AVP\"></con></caps>", nullptr},
        {"an unknown source type", "<caps><src id=\"1\" type=\"smell\"></src></caps>", nullptr},
        {"a salt outside the base64 alphabet",
         "<caps><con id=\"1\" type=\"audio\" profile=\"AVP\"><srtp><keys><salt>AA!C</salt>"
         "<k>AAAA</k></keys></srtp></con></caps>",
         nullptr},
        {"a key cut short in its second group",
         "<caps><con id=\"1\" type=\"audio\" profile=\"AVP\"><srtp><keys><salt>AAAA</salt>"
         "<k>AAAAAAA</k></keys></srtp></con></caps>",
         nullptr},
        {"a key of two characters",
         "<caps><con id=\"1\" type=\"audio\" profile=\"AVP\"><srtp><keys><salt>AAAA</salt>"
         "<k>AA</k></keys></srtp></con></caps>",
         nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each case gets an allocator of its own, so memory left over is tied to the case that
        // left it.
        QelTestAllocator test;
        QelSessionCapabilities caps;
        QelSessionCapabilities* result = Receive(c.caps, &caps, test.Get());
        // When the translation fails there is no model to destruct; it has already released what
        // it had built.
        if (c.model == nullptr)
        {
            EXPECT_EQ(nullptr, result);
            continue;
        }
        ASSERT_NE(nullptr, result);
        EXPECT_EQ(c.model, Describe(&caps));
        QelSessionCapabilitiesDestruct(&caps);
    }
}

// An address that cannot be understood costs only itself. The connection, the component and the
// address beside it stay.
TEST_F(VuzuTranslationTest, ReceivedAddressesAreDroppedOneByOne)
{
    struct Case
    {
        const char* address;
        const char* model; // "" when dropped
    };
    // The first case shows the conversions together: HOST is read in any case and becomes 1, the
    // scope id moves from inside the brackets to the end, the empty foundation is kept, and a
    // default flag of false prints nothing. Transport names and connection modes must match
    // exactly, so "udp" and "active" are dropped. So are a value without a port and a missing
    // transport, but an empty value is kept.
    const Case cases[] = {
        {"<addr transport=\"UDP\" foundation=\"\" priority=\"7\" type=\"HOST\" "
         "related=\"[fe80::1%3]:9\" connectionMode=\"Simultaneous Open\" defaultAddr=\"false\">"
         "<val>10.0.0.1:5000</val></addr>",
         "UDP 10.0.0.1:5000 f= p=7 t=1 r=[fe80::1]:9%3 m=3"},
        {"<addr transport=\"UDP\" type=\"relay\" connectionMode=\"Active\" defaultAddr=\"true\">"
         "<val>10.0.0.1:1</val></addr>",
         "UDP 10.0.0.1:1 t=4 m=1 default"},
        {"<addr transport=\"UDP\" type=\"srflx\" connectionMode=\"Passive\"><val>10.0.0.1:1</val>"
         "</addr>",
         "UDP 10.0.0.1:1 t=2 m=2"},
        {"<addr transport=\"UDP\" priority=\"5\" type=\"prflx\"><val></val></addr>",
         "UDP (none) p=5 t=3"},
        {"<addr transport=\"RELAY\"><val>relay/10.1.1.1:7000</val></addr>",
         "RELAY relay/10.1.1.1:7000"},
        {"<addr transport=\"RELAY\"><val>10.1.1.1:7000</val></addr>", ""},
        {"<addr transport=\"TLS\"><val>10.0.0.1:1</val></addr>", ""},
        {"<addr><val>10.0.0.1:1</val></addr>", ""},
        {"<addr transport=\"udp\"><val>10.0.0.1:1</val></addr>", ""},
        {"<addr transport=\"UDP\"><val>10.0.0.1</val></addr>", ""},
        {"<addr transport=\"UDP\" related=\"x\"><val>10.0.0.1:1</val></addr>", ""},
        {"<addr transport=\"UDP\" type=\"local\"><val>10.0.0.1:1</val></addr>", ""},
        {"<addr transport=\"UDP\" connectionMode=\"active\"><val>10.0.0.1:1</val></addr>", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.address);
        QelTestAllocator test;
        QelSessionCapabilities caps;
        // A good address goes in front of the one under test, so that a dropped address can be
        // told from a failed component.
        ASSERT_NE(nullptr, Receive(std::string("<caps><con id=\"1\" type=\"audio\" profile=\"AVP\">"
                                               "<comp type=\"RTP\"><addr transport=\"UDP\"><val>"
                                               "10.9.9.9:9</val></addr>") +
                                       c.address + "</comp></con></caps>",
                                   &caps, test.Get()));
        const QelComponent* component = caps.connections.begin->components.begin;
        const size_t kept = QelVector_QelTransportAddressSize(&component->addresses);
        // An empty expected text means dropped: only the good address is left then, otherwise
        // there are two.
        ASSERT_EQ(*c.model ? 2u : 1u, kept);
        if (kept == 2)
        {
            // Index 0 is the good address put in front, so the one under test is at 1.
            EXPECT_EQ(c.model, Describe(&component->addresses.begin[1]));
        }
        QelSessionCapabilitiesDestruct(&caps);
    }
}

// The sending side leaves out an address it has no text for and says so with a false result.
TEST_F(VuzuTranslationTest, AddressesThatCannotBeWrittenAreLeftOut)
{
    QelTestAllocator test;
    QelAllocator* a = test.Get();
    struct Case
    {
        // A function and not a ready address, because the relay cases have to set the padding for
        // their own turn only, and because each address is owned and released by one pass of the
        // loop.
        std::function<QelTransportAddress()> address;
        const char* written; // NULL when left out
    };
    const Case cases[] = {
        {[&]
         {
             // The foundation is set but empty and is written as an empty attribute. No type was
             // set, so there is none in the text.
             QelTransportAddress address = Address(&udp, "10.0.0.1:5000");
             QelTransportAddressSetFoundation(&address, "", a);
             QelTransportAddressSetPriority(&address, 5);
             QelTransportAddressSetDefault(&address, true);
             return address;
         },
         "<addr foundation=\"\" transport=\"UDP\" priority=\"5\" defaultAddr=\"true\">"
         "<val>10.0.0.1:5000</val></addr>"},
        {[&]
         {
             // Without a socket address the value element is written empty, and the address still
             // counts as written.
             QelTransportAddress address = Address(&udp, "");
             QelTransportAddressSetConnectionMode(
                 &address, QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_SimultaneousOpen);
             return address;
         },
         "<addr transport=\"UDP\" connectionMode=\"Simultaneous Open\"><val></val></addr>"},
        {[&]
         {
             QelTransportAddress address = Address(&udp, "10.0.0.1:5000");
             // The modes are 1 to 3, so 0 has no text. Setting it is not the same as leaving the
             // mode unset, which would only omit the attribute.
             QelTransportAddressSetConnectionMode(&address, 0);
             return address;
         },
         nullptr},
        {[&]
         {
             // The longest text that is still accepted. The expected "255" is a marker for the
             // loop below, which checks the length in place of the text.
             g_relayTextLength = 255;
             return Address(&relay, "relay/10.0.0.1:1");
         },
         "255"},
        {[&]
         {
             // One character more and the address is left out, not sent with its text cut.
             g_relayTextLength = 256;
             return Address(&relay, "relay/10.0.0.1:1");
         },
         nullptr},
    };
    for (const Case& c : cases)
    {
        QelTransportAddress address = c.address();
        QelVuzuAddress vuzu;
        // The relay text is made inside this call, so the padding has to stay set until it
        // returns. It is cleared right after, before the next case builds its address.
        const bool written = QelVuzuTranslateTransportAddress(&vuzu, &address, a);
        g_relayTextLength = 0;
        QelTransportAddressDestruct(&address);
        EXPECT_EQ(c.written != nullptr, written);
        // The record is constructed only when the result is true, so there is nothing to encode or
        // destruct otherwise.
        if (!written)
            continue;
        QelString out;
        QelStringConstructDefault(&out, a);
        QelVuzuAddressEncode(&vuzu, "addr", "", "", true, &out);
        if (strcmp(c.written, "255") == 0)
        {
            EXPECT_EQ(255u, strlen(QelVuzuAddressGetValue(&vuzu)));
        }
        else
        {
            EXPECT_STREQ(c.written, QelStringGetCStr(&out));
        }
        QelStringDestruct(&out);
        QelVuzuAddressDestruct(&vuzu);
    }
}

// The coreutils encoding of some bytes.
std::string CoreutilsBase64(const std::vector<uint8_t>& bytes)
{
    // The bytes go through a file because they may include zeros and other values that a command
    // line cannot carry. The option -w0 turns off line breaks, so the output can be compared as it
    // is.
    const std::string path =
        xmltest::WriteTestFile("srtp_bytes.bin", std::string(bytes.begin(), bytes.end()));
    return xmltest::CommandOutput("base64 -w0 " + path);
}

// Compares the encoding with that of an independent tool and then reads such text back. A mistake
// made the same way in encoder and decoder would pass a plain round trip.
TEST_F(VuzuTranslationTest, SrtpKeysTravelAsStandardBase64)
{
    QelTestAllocator test;
    QelAllocator* a = test.Get();
    std::vector<uint8_t> key(30), salt(14);
    // Wraps at 256 and gives f8, 15, 32 and on. The first six bits of f8 are 62, which standard
    // base64 writes as a plus sign, so another alphabet would show at once.
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(0xF8 + i * 29);
    // Runs through 3e, 7e, be and fe again and again; the low six bits are 62 in each.
    for (size_t i = 0; i < salt.size(); ++i)
        salt[i] = static_cast<uint8_t>(0x3E + i * 64);
    QelMasterKey model;
    QelMasterKeyConstruct(&model, salt.data(), salt.size(), key.data(), key.size(), a);
    QelVuzuMasterKey vuzu;
    ASSERT_NE(nullptr, QelVuzuMasterKeyConstructFromGeneric(&vuzu, &model, a));
    const std::string keyText = QelVuzuMasterKeyGetKey(&vuzu);
    const std::string saltText = QelVuzuMasterKeyGetSalt(&vuzu);
    EXPECT_EQ(CoreutilsBase64(key), keyText);
    EXPECT_EQ(CoreutilsBase64(salt), saltText);
    // 30 bytes make ten groups of four characters. 14 bytes make five groups, the last with only
    // two bytes in it and hence one padding character.
    EXPECT_EQ(40u, keyText.size());
    EXPECT_EQ(20u, saltText.size());
    EXPECT_EQ('=', saltText.back());
    // No MKI, no lifetime, rate or window when they are 0.
    EXPECT_EQ(nullptr, QelVuzuMasterKeyGetMkiData(&vuzu));
    EXPECT_EQ(nullptr, QelVuzuMasterKeyGetLifeTime(&vuzu));
    EXPECT_EQ(nullptr, QelVuzuMasterKeyGetKeyDerivationRate(&vuzu));
    EXPECT_EQ(nullptr, QelVuzuMasterKeyGetReplayWindowSize(&vuzu));

    QelMasterKey back;
    // The way back has to give the same bytes and, through the lengths, no extra ones from the
    // padding.
    ASSERT_NE(nullptr, QelMasterKeyConstructFromVuzu(&back, &vuzu, a));
    EXPECT_EQ(Hex(key.data(), key.size()),
              Hex(QelMasterKeyGetKey(&back), QelMasterKeyGetKeyLength(&back)));
    EXPECT_EQ(Hex(salt.data(), salt.size()),
              Hex(QelMasterKeyGetSalt(&back), QelMasterKeyGetSaltLength(&back)));
    QelMasterKeyDestruct(&back);

    // Text made by coreutils reads back to its bytes, whatever the padding.
    for (size_t length : {1u, 2u, 3u, 16u})
    {
        std::vector<uint8_t> bytes(length);
        for (size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<uint8_t>(0xA5 ^ (i * 7));
        // Only the key is replaced; the salt from above stays and is decoded again in every round.
        QelVuzuMasterKeySetKey(&vuzu, CoreutilsBase64(bytes).c_str());
        ASSERT_NE(nullptr, QelMasterKeyConstructFromVuzu(&back, &vuzu, a));
        EXPECT_EQ(Hex(bytes.data(), bytes.size()),
                  Hex(QelMasterKeyGetKey(&back), QelMasterKeyGetKeyLength(&back)));
        QelMasterKeyDestruct(&back);
    }
    QelVuzuMasterKeyDestruct(&vuzu);
    QelMasterKeyDestruct(&model);
}

// The mapping is not one to one. A model profile of 0 goes out as AVP and comes back as the AVP
// value, not as 0, and an unknown received profile is also taken as AVP.
TEST_F(VuzuTranslationTest, ProfilesMapBothWays)
{
    EXPECT_EQ(QELVUZUPROFILE_AVPF, QelProfileToVuzu(QEL_PROFILE_AVPF));
    EXPECT_EQ(QELVUZUPROFILE_AVP, QelProfileToVuzu(QEL_PROFILE_AVP));
    EXPECT_EQ(QELVUZUPROFILE_AVP, QelProfileToVuzu(0));
    EXPECT_EQ(QEL_PROFILE_AVPF, QelProfileFromVuzu(QELVUZUPROFILE_AVPF));
    EXPECT_EQ(QEL_PROFILE_AVP, QelProfileFromVuzu(QELVUZUPROFILE_AVP));
    EXPECT_EQ(QEL_PROFILE_AVP, QelProfileFromVuzu(QELVUZUPROFILE_UNKNOWN));
}

// Out of memory anywhere: the translation either succeeds or reports NULL,
// and leaves nothing behind.
TEST_F(VuzuTranslationTest, AllocationFailuresLeaveNothingBehind)
{
    QelSessionCapabilities model;
    // Model and text are made with the ordinary allocator, so the failures below fall on the
    // translation alone.
    BuildModel(&model, QelMallocAllocatorGet());
    const std::string text = Send(&model);
    Parsed parsed("<doc>" + text + "</doc>");
    ASSERT_NE(nullptr, parsed.doc);
    size_t refusedTo = 0, refusedFrom = 0;
    // Lets a later allocation fail in each round. A translation that makes n allocations goes
    // through n rounds with one failure each, and round n + 1 has none.
    for (size_t failAt = 1;; ++failAt)
    {
        QelTestAllocator test;
        test.FailOnCall(failAt);
        QelSessionCapabilities back;
        // A result may come back even though an allocation failed, because a part that could not
        // be built can be left out. Such a model is still complete enough to be destructed.
        if (QelSessionCapabilitiesConstructFromVuzu(&back, parsed.Caps(), &manager, test.Get()))
            QelSessionCapabilitiesDestruct(&back);
        else
            ++refusedFrom;
        // No failure took place, so the round had fewer allocations than failAt and all of them
        // have been tried.
        if (test.Failures() == 0)
            break;
    }
    // The same for the sending direction, from model to description.
    for (size_t failAt = 1;; ++failAt)
    {
        QelTestAllocator test;
        test.FailOnCall(failAt);
        QelVuzuCapabilities vuzu;
        if (QelVuzuCapabilitiesConstructFromGeneric(&vuzu, &model, test.Get()))
            QelVuzuCapabilitiesDestruct(&vuzu);
        else
            ++refusedTo;
        if (test.Failures() == 0)
            break;
    }
    // Receiving has to refuse at least once, which also shows that the injected failures reach the
    // translation.
    EXPECT_GT(refusedFrom, 0u);
    EXPECT_EQ(0u, refusedTo); // only the top-level record could refuse, and it allocates nothing
    QelSessionCapabilitiesDestruct(&model);
}

} // namespace
