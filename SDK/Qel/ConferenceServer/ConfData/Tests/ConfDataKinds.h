/*
 * CONFDATA_TEST_KIND generates CameraOps and RecorderOps, which give the two kinds' types and
 * functions the same member names, and the templates take one of them as K. Rows, Items and
 * Section turn a live table or a result message into the plain values of the table model, so a
 * test can compare the two sides directly. ItemXml and SectionXml go the other way and build
 * document text from model items. The five value fields are handled by index throughout, in the
 * order set by the macro.
 */
#pragma once
// The camera and recorder kinds as the table tests see them: their element
// names, data objects and readers, so that one test body serves both.
#include <string>
#include <vector>

#include "ConfDataTableModel.h"
#include "ConfDataTestSupport.h"

namespace confdatatest
{

// Names are built by pasting: with Camera and Cameras, Data becomes QelCsConfDataCameraData and
// Count becomes QelCsConfDataMessageCameraListGetNumCameras. A function that one kind lacks
// therefore fails to compile. kValues and the array in Value must keep the same order, name, type,
// control, source, status, because index v selects the element name in one and the record field in
// the other.
#define CONFDATA_TEST_KIND(Kind, Items)                                                            \
    struct Kind##Ops                                                                               \
    {                                                                                              \
        typedef QelCsConfData##Kind##Data Data;                                                    \
        typedef QelCsConfData##Kind Record;                                                        \
        typedef QelVector_QelCsConfDataParser##Kind##Type Vector;                                  \
        typedef List<Vector, QelVector_QelCsConfDataParser##Kind##TypeDestruct> ItemList;          \
        static constexpr const char* kName = #Kind;                                                \
        static constexpr const char* kItems = #Items;                                              \
        static constexpr const char* kValues[5] = {#Kind "Name", #Kind "Type", #Kind "Control",    \
                                                   #Kind "Source", #Kind "Status"};                \
        static constexpr auto Construct = QelCsConfData##Kind##DataConstruct;                      \
        static constexpr auto Destruct = QelCsConfData##Kind##DataDestruct;                        \
        static constexpr auto Notify = QelCsConfData##Kind##DataRecvdNotify;                       \
        static constexpr auto Publish = QelCsConfData##Kind##DataRecvdPublish;                     \
        static constexpr auto Add = QelCsConfData##Kind##DataAddWithResultList;                    \
        static constexpr auto Remove = QelCsConfData##Kind##DataRemoveWithResultList;              \
        static constexpr auto Change = QelCsConfData##Kind##DataChangeWithResultList;              \
        static constexpr auto ClearWithResultList = QelCsConfData##Kind##DataClearWithResultList;  \
        static constexpr auto EndpointAdded = QelCsConfData##Kind##DataEndpointAdded;              \
        static constexpr auto EndpointLeft = QelCsConfData##Kind##DataEndpointLeft;                \
        static constexpr auto CascadeAdded = QelCsConfData##Kind##DataCascadeAdded;                \
        static constexpr auto CascadeLeft = QelCsConfData##Kind##DataCascadeLeft;                  \
        static constexpr auto Size = QelCsConfData##Kind##TableSize;                               \
        static constexpr auto GetAll = QelCsConfData##Kind##TableGetAll;                           \
        static constexpr auto GetInfo = QelCsConfDataMessage##Kind##ListGetInfo;                   \
        static constexpr auto Count = QelCsConfDataMessage##Kind##ListGetNum##Items;               \
        static constexpr auto HasSection = QelCsConfDataMessageHas##Kind##Table;                   \
        static constexpr auto GetSection = QelCsConfDataMessageGet##Kind##Table;                   \
        static const QelString* Id(const Record* r) { return &r->Kind##IdField; }                  \
        static const QelString* Value(const Record* r, int v)                                      \
        {                                                                                          \
            const QelString* values[] = {&r->Kind##NameField, &r->Kind##TypeField,                 \
                                         &r->Kind##ControlField, &r->Kind##SourceField,            \
                                         &r->Kind##StatusField};                                   \
            return values[v];                                                                      \
        }                                                                                          \
    };

// Pasting cannot change the case of a letter, so Id pastes CameraIdField, which the preprocessor
// then scans again and replaces with cameraId. These defines may follow the macro's definition but
// must come before its uses below. A new value field needs a define for each kind.
#define CameraIdField cameraId
#define CameraNameField cameraName
#define CameraTypeField cameraType
#define CameraControlField cameraControl
#define CameraSourceField cameraSource
#define CameraStatusField cameraStatus
#define RecorderIdField recorderId
#define RecorderNameField recorderName
#define RecorderTypeField recorderType
#define RecorderControlField recorderControl
#define RecorderSourceField recorderSource
#define RecorderStatusField recorderStatus
// Defines CameraOps; the next line defines RecorderOps.
CONFDATA_TEST_KIND(Camera, Cameras)
CONFDATA_TEST_KIND(Recorder, Recorders)

// Owns a data object of a kind.
template <class K> struct DataOf
{
    typename K::Data d;
    // The allocator is a parameter so that a test can pass its own; by default the malloc
    // allocator is used.
    explicit DataOf(QelAllocator* a = QelMallocAllocatorGet())
    {
        EXPECT_NE(nullptr, K::Construct(&d, a));
    }
    ~DataOf() { K::Destruct(&d); }
    // A copy would share the same data, and both destructors would then destruct it.
    DataOf(const DataOf&) = delete;
    DataOf& operator=(const DataOf&) = delete;
};

// Keeps an absent value apart from an empty one: a null pointer gives an empty Opt, an empty
// string gives an Opt that holds "".
inline Opt OptText(const QelString* s)
{
    return s == nullptr ? Opt() : Opt(Text(s));
}

// The records of a data object, keyed as the model keys them.
template <class K> std::map<TableModel::Key, ModelRecord> Rows(typename K::Data* data)
{
    // Takes copies of the text, so the rows stay valid after the data object changes and can serve
    // as a picture of an earlier state.
    std::map<TableModel::Key, ModelRecord> rows;
    QelList_QelVoidPtr all;
    QelList_QelVoidPtrConstructDefault(&all, QelMallocAllocatorGet());
    K::GetAll(&data->table, &all);
    for (QelListNode_QelVoidPtr* n = QelList_QelVoidPtrBegin(&all);
         n != QelList_QelVoidPtrEnd(&all);
         n = QelListNodeOf_<QelListNode_QelVoidPtr>(QelListLinksOf_(n)->next))
    {
        const auto* r = static_cast<const typename K::Record*>(n->value);
        // The initializer is positional, so its order must follow the member order of ModelRecord.
        // All but the last member are texts, so the compiler would not notice two of them swapped.
        ModelRecord m{Text(&r->altId),         Text(&r->participantUri), Text(&r->focusId),
                      Text(&r->sourceFocusId), Text(K::Id(r)),           {}};
        for (int v = 0; v < 5; ++v)
            m.values[v] = Text(K::Value(r, v));
        // The key is the altId together with the id, so the same id under two altIds gives two
        // rows. Records with an equal pair would fall into one row, the later replacing the
        // earlier.
        rows[{m.altId, m.id}] = m;
    }
    QelList_QelVoidPtrDestruct(&all);
    return rows;
}

// The items of a list as the model writes them.
template <class K> std::vector<ModelItem> Items(typename K::Vector* list)
{
    std::vector<ModelItem> items;
    for (QelSizeT i = 0; i < K::Count(list); ++i)
    {
        QelCsConfDataParserItemType type;
        QelString *altId, *id, *v[5], *uri;
        // The output order of the five values is the order of kValues, so v[n] lands in the
        // matching model slot.
        EXPECT_TRUE(
            K::GetInfo(list, i, &type, &altId, &id, &v[0], &v[1], &v[2], &v[3], &v[4], &uri));
        ModelItem m;
        m.type = type;
        m.altId = Text(altId);
        m.id = Text(id);
        // The values and the URI may be absent and go through OptText, while altId and id are read
        // as present.
        for (int n = 0; n < 5; ++n)
            m.values[n] = OptText(v[n]);
        m.participantUri = OptText(uri);
        items.push_back(m);
    }
    return items;
}

// The kind's section of a result message, as the model describes it.
template <class K> ModelResult Section(QelCsConfDataParserMessage* message)
{
    // A message without the section gives no items and section false, which differs from a section
    // that is there but empty. The list belongs to the message, so it is only read here and not
    // destructed.
    ModelResult r;
    QelBool full = false;
    r.section = K::HasSection(message, &full);
    r.full = full;
    typename K::Vector* list = nullptr;
    if (r.section && K::GetSection(message, &list))
        r.items = Items<K>(list);
    return r;
}

// One item of a received document; absent values are left out, an absent
// InfoType or id likewise.
template <class K>
std::string ItemXml(const ModelItem& item, const Opt& typeText = std::nullopt,
                    bool withAltId = true, bool withId = true)
{
    // Indexed by the item's type number: 0 is Remove, 1 Change, 2 Add and 3 Other. A number
    // outside that range, such as -1, writes no InfoType at all. typeText takes precedence over
    // the number, which lets a test send a word that is not in this list.
    static const char* const kTypes[] = {"Remove", "Change", "Add", "Other"};
    std::string x = std::string("<") + K::kItems + ">";
    const Opt type =
        typeText ? typeText : (item.type >= 0 && item.type < 4 ? Opt(kTypes[item.type]) : Opt());
    if (type)
        x += "<InfoType>" + *type + "</InfoType>";
    // The two flags drop the element altogether. An empty altId or id with the flag set still
    // writes an element, only with no text in it.
    if (withAltId)
        x += "<AltId>" + item.altId + "</AltId>";
    if (withId)
        x += std::string("<") + K::kName + "Id>" + item.id + "</" + K::kName + "Id>";
    // Texts are inserted as they are, without escaping, so a value with an ampersand or an angle
    // bracket must be escaped by the caller.
    for (int v = 0; v < 5; ++v)
        if (item.values[v])
            x += std::string("<") + K::kValues[v] + ">" + *item.values[v] + "</" + K::kValues[v] +
                 ">";
    if (item.participantUri)
        x += "<ParticipantUri>" + *item.participantUri + "</ParticipantUri>";
    return x + "</" + K::kItems + ">";
}

// items is the text of any number of ItemXml results joined together, and may be empty for a
// section with no updates. What comes back is the table element alone, such as CameraTable, to be
// placed inside a whole document.
template <class K> std::string SectionXml(bool full, const std::string& items)
{
    return std::string("<") + K::kName + "Table><Full>" + (full ? "true" : "false") +
           "</Full><Updates>" + items + "</Updates></" + K::kName + "Table>";
}

} // namespace confdatatest
