// The preferences layer's document model: one JSON object per domain, the
// five value kinds and their strict reading, registered defaults, and the
// read-modify-write of a value under the process lock and the back end's
// domain lock.
#include "QelPreferences.h"

#include <json/json.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Utils/QelBase64.h"

namespace
{

// Gets, sets and batches all work on a whole JSON document: Load parses the back end's text, Put
// or FromJson works on the tree, and Store writes it back. A lone call does this under g_mutex and
// the domain's lock, while a call inside a batch uses the tree kept in g_batch and leaves locking
// and storing to the batch's start and end. The back end is reached through the table in g_ops.
// Registered defaults stay in g_defaults and are never written to the document.
std::atomic<const QelPreferencesOps*> g_ops{&kQelPreferencesLinuxOps};

// One lock for every domain: calls are short and the document small. A
// batch holds it from its start to its end, so it is recursive.
std::recursive_mutex g_mutex;

// The open batch (of the thread holding g_mutex).
struct Batch
{
    std::string domain;
    // Zero means no batch is open; nested starts for the same domain count up from 1.
    int depth = 0;
    QelPreferencesLock* lock = nullptr;
    Json::Value root;
    // Raised by a set inside the batch; a batch that only read ends without a write.
    bool dirty = false;
};
Batch g_batch;
std::map<std::string, std::map<std::string, QelPreferencesValue>> g_defaults;

// Bytes are stored as an object with this one member, so that no reading of
// another kind takes them for a text or a list.
const char* const kDataMember = "data";

QelLogCategory Category()
{
    static std::atomic<QelLogCategory> category{QEL_LOG_CATEGORY_INVALID};
    QelLogCategory c = category.load();
    if (c == QEL_LOG_CATEGORY_INVALID)
    {
        // The result is stored even when it is the invalid value, so the next call tries to
        // register again.
        c = QelLogRegisterCategory("QelPreferences", "User preferences");
        category.store(c);
    }
    return c;
}

// Category() is evaluated once per message, and the message is dropped when there is no category
// to log under.
#define PREFERENCES_LOG(level, ...)                                                                \
    do                                                                                             \
    {                                                                                              \
        QelLogCategory category_ = Category();                                                     \
        if (category_ != QEL_LOG_CATEGORY_INVALID)                                                 \
            QEL_LOG(level, category_, __VA_ARGS__);                                                \
    } while (0)

const char* KindName(QelPreferencesKind kind)
{
    // Indexed by the enum's numeric values, so the order here must follow QelPreferencesKind.
    static const char* const names[] = {"list", "text", "unsigned", "boolean", "data"};
    return kind < QEL_PREFERENCES_NUM_KINDS ? names[kind] : "unknown";
}

// Holds a domain's lock for one scope. It keeps the table that took the lock, so the unlock goes
// to the same back end even if g_ops changes meanwhile. It cannot be copied, because two copies
// would unlock the same handle twice. Callers must check Held() before touching the document.
class DomainLock
{
  public:
    explicit DomainLock(const QelPreferencesOps* ops, const char* domain)
        : ops_(ops), lock_(ops->lock(domain))
    {
    }
    ~DomainLock()
    {
        if (lock_)
            ops_->unlock(lock_);
    }
    DomainLock(const DomainLock&) = delete;
    DomainLock& operator=(const DomainLock&) = delete;
    bool Held() const { return lock_ != nullptr; }

  private:
    const QelPreferencesOps* ops_;
    QelPreferencesLock* lock_;
};

// The domain's document; an empty object when nothing is stored or what is
// stored does not parse (then set aside, once: the next read finds nothing).
// False only when the stored document cannot be read at all.
bool Load(const QelPreferencesOps* ops, const char* domain, Json::Value* root)
{
    std::string text;
    *root = Json::Value(Json::objectValue);
    switch (ops->read(domain, &text))
    {
    case QEL_PREFERENCES_READ_ABSENT:
        return true;
    // Must stay apart from absent: a set that took an unreadable document for an empty one would
    // replace all its keys with a single one.
    case QEL_PREFERENCES_READ_ERROR:
        return false;
    case QEL_PREFERENCES_READ_OK:
        break;
    }
    Json::CharReaderBuilder builder;
    // Strict parsing also refuses comments, duplicate keys and anything after the document, so
    // such a file is set aside as well.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    // The tree is parsed apart from *root, so a failure halfway leaves the caller the empty object
    // and no partial content. An array at the top parses but is refused here, since keys need an
    // object.
    if (reader->parse(text.data(), text.data() + text.size(), &parsed, &errors) &&
        parsed.isObject())
    {
        *root = std::move(parsed);
        return true;
    }
    const bool moved = ops->setAside(domain);
    PREFERENCES_LOG(QEL_LOG_LEVEL_WARNING,
                    "preferences of %s do not parse (%s); %s, starting from the defaults", domain,
                    errors.empty() ? "not an object" : errors.c_str(),
                    moved ? "set aside" : "could not set them aside");
    return true;
}

bool Store(const QelPreferencesOps* ops, const char* domain, const Json::Value& root)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    std::string text = Json::writeString(builder, root);
    text.push_back('\n');
    return ops->write(domain, text);
}

Json::Value ToJson(const QelPreferencesValue& value)
{
    switch (value.kind)
    {
    case QEL_PREFERENCES_LIST:
    {
        Json::Value array(Json::arrayValue);
        for (const std::string& entry : value.list)
            array.append(entry);
        return array;
    }
    case QEL_PREFERENCES_TEXT:
        return Json::Value(value.text);
    case QEL_PREFERENCES_UNSIGNED:
        return Json::Value(Json::UInt(value.number));
    case QEL_PREFERENCES_BOOL:
        return Json::Value(value.flag);
    case QEL_PREFERENCES_DATA:
    default:
    {
        // Base64 gives four characters for each started group of three bytes, plus one place for
        // the terminator that is popped below. Five bytes make (5 + 2) / 3 = 2 groups, so 9 places
        // and 8 characters of text; no bytes give an empty text.
        std::string text(4 * ((value.data.size() + 2) / 3) + 1, '\0');
        QelBase64Encode(value.data.data(), value.data.size(), text.data());
        text.pop_back();
        Json::Value object(Json::objectValue);
        object[kDataMember] = text;
        return object;
    }
    }
}

// A JSON number is an unsigned 32-bit value only when it is a whole number
// in range; JsonCpp keeps integers apart from reals.
bool IsUnsigned32(const Json::Value& v)
{
    // Both integer types occur: ToJson makes an unsigned value, which a batch reads back without
    // parsing, while parsed numbers can come as signed ones. 4294967295 passes, whereas -1,
    // 4294967296 and 3.0 are refused.
    if (v.type() == Json::uintValue)
        return v.asLargestUInt() <= 0xFFFFFFFFull;
    if (v.type() == Json::intValue)
        return v.asLargestInt() >= 0 && v.asLargestInt() <= 0xFFFFFFFFll;
    return false;
}

bool FromJson(const Json::Value& v, QelPreferencesKind kind, QelPreferencesValue* out)
{
    // Filled apart from *out, so that a list failing at its third entry, for instance, leaves the
    // caller's value untouched.
    QelPreferencesValue value;
    value.kind = kind;
    switch (kind)
    {
    case QEL_PREFERENCES_LIST:
        if (!v.isArray())
            return false;
        for (const Json::Value& entry : v)
        {
            if (!entry.isString())
                return false;
            value.list.push_back(entry.asString());
        }
        break;
    case QEL_PREFERENCES_TEXT:
        if (!v.isString())
            return false;
        value.text = v.asString();
        break;
    case QEL_PREFERENCES_UNSIGNED:
        if (!IsUnsigned32(v))
            return false;
        value.number = uint32_t(v.asLargestUInt());
        break;
    case QEL_PREFERENCES_BOOL:
        if (!v.isBool())
            return false;
        value.flag = v.asBool();
        break;
    case QEL_PREFERENCES_DATA:
    {
        // Exactly the shape ToJson writes; an object with further members is taken for something
        // else, such as a versioned dictionary.
        if (!v.isObject() || v.size() != 1 || !v[kDataMember].isString())
            return false;
        const std::string text = v[kDataMember].asString();
        if (text.size() % 4 != 0)
            return false;
        // Room for the most bytes the text can hold, plus one so that the buffer is not empty for
        // an empty text. Eight characters give 7 places, cut to the decoded length afterwards, for
        // example 5.
        value.data.resize(text.size() / 4 * 3 + 1);
        size_t length = 0;
        if (!QelBase64Decode(text.c_str(), value.data.data(), &length))
            return false;
        value.data.resize(length);
        break;
    }
    default:
        return false;
    }
    *out = std::move(value);
    return true;
}

bool HasVersion(const char* version)
{
    return version != nullptr && *version != '\0';
}

// Only under g_mutex.
bool InBatch(const char* domain)
{
    // The mutex stays held for the whole batch, so a caller that holds it and sees a depth above
    // zero is on the batch's own thread.
    return g_batch.depth > 0 && g_batch.domain == domain;
}

// Changes the tree only; the caller stores it or marks the batch dirty. The root must be an
// object, which Load ensures.
void Put(Json::Value* root, const char* version, const char* key, const QelPreferencesValue& value)
{
    if (HasVersion(version))
    {
        // Indexing creates a missing member as null, which the check below turns into a
        // dictionary. A member of another kind is replaced too: setting k under v in {"v": 5}
        // drops the 5.
        Json::Value& dictionary = (*root)[version];
        if (!dictionary.isObject())
            dictionary = Json::Value(Json::objectValue);
        dictionary[key] = ToJson(value);
    }
    else
    {
        (*root)[key] = ToJson(value);
    }
}

} // namespace

QelPreferencesValue QelPreferencesMakeText(const std::string& text)
{
    QelPreferencesValue v;
    v.kind = QEL_PREFERENCES_TEXT;
    v.text = text;
    return v;
}

QelPreferencesValue QelPreferencesMakeUnsigned(uint32_t number)
{
    QelPreferencesValue v;
    v.kind = QEL_PREFERENCES_UNSIGNED;
    v.number = number;
    return v;
}

QelPreferencesValue QelPreferencesMakeBool(bool flag)
{
    QelPreferencesValue v;
    v.kind = QEL_PREFERENCES_BOOL;
    v.flag = flag;
    return v;
}

QelPreferencesValue QelPreferencesMakeData(const void* bytes, size_t length)
{
    QelPreferencesValue v;
    v.kind = QEL_PREFERENCES_DATA;
    // With no length the pointer is not read, so it may be null.
    if (length > 0)
    {
        const uint8_t* p = static_cast<const uint8_t*>(bytes);
        v.data.assign(p, p + length);
    }
    return v;
}

QelPreferencesValue QelPreferencesMakeList(const std::vector<std::string>& list)
{
    QelPreferencesValue v;
    v.kind = QEL_PREFERENCES_LIST;
    v.list = list;
    return v;
}

void QelPreferencesInitialize(const QelPreferencesOps* ops)
{
    // Only the pointer is kept, so the table must outlive its use here.
    g_ops.store(ops ? ops : &kQelPreferencesLinuxOps);
}

const QelPreferencesOps* QelPreferencesGetOps()
{
    return g_ops.load();
}

void QelPreferencesRegisterDefaults(const char* domain, const QelPreferencesDefault* defaults,
                                    size_t count)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    std::map<std::string, QelPreferencesValue>& registered = g_defaults[domain ? domain : ""];
    registered.clear();
    // When a key is given twice, the later entry wins.
    for (size_t i = 0; i < count; ++i)
        registered[defaults[i].key] = defaults[i].value;
}

bool QelPreferencesSet(const char* domain, const char* version, const char* key,
                       const QelPreferencesValue& value)
{
    if (!domain || !key || value.kind >= QEL_PREFERENCES_NUM_KINDS)
        return false;
    const QelPreferencesOps* ops = g_ops.load();
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (InBatch(domain))
    {
        // Success here means only that the tree has changed; a failed write shows up in the result
        // of QelPreferencesEndBatch.
        Put(&g_batch.root, version, key, value);
        g_batch.dirty = true;
        return true;
    }
    DomainLock domainLock(ops, domain);
    if (!domainLock.Held())
        return false;
    Json::Value root;
    if (!Load(ops, domain, &root))
        return false;
    Put(&root, version, key, value);
    return Store(ops, domain, root);
}

QelPreferencesResult QelPreferencesGet(const char* domain, const char* version, const char* key,
                                       QelPreferencesKind kind, QelPreferencesValue* out)
{
    if (!domain || !key || kind >= QEL_PREFERENCES_NUM_KINDS)
        return QEL_PREFERENCES_NOT_FOUND;
    const QelPreferencesOps* ops = g_ops.load();
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    Json::Value loaded;
    // Outside a batch of this domain the document is loaded afresh. The domain lock ends with this
    // block, as the lookup needs only the private copy. A domain that cannot be locked or read
    // counts as empty, so defaults can still answer.
    if (!InBatch(domain))
    {
        DomainLock domainLock(ops, domain);
        if (!domainLock.Held() || !Load(ops, domain, &loaded))
            loaded = Json::Value(Json::objectValue);
    }
    const Json::Value& root = InBatch(domain) ? g_batch.root : loaded;
    const Json::Value* found = nullptr;
    if (HasVersion(version))
    {
        const Json::Value* dictionary = root.find(version, version + std::strlen(version));
        if (dictionary && !dictionary->isObject())
        {
            PREFERENCES_LOG(QEL_LOG_LEVEL_WARNING, "%s in %s is not a dictionary; ignored", version,
                            domain);
            dictionary = nullptr;
        }
        if (dictionary)
            found = dictionary->find(key, key + std::strlen(key));
    }
    else
    {
        found = root.find(key, key + std::strlen(key));
        // Defaults answer only for an absent top-level key. A stored value of the wrong kind does
        // not fall back to them but gives the wrong-kind result below.
        if (!found)
        {
            auto d = g_defaults.find(domain);
            if (d != g_defaults.end())
            {
                auto v = d->second.find(key);
                if (v != d->second.end())
                {
                    if (v->second.kind != kind)
                        return QEL_PREFERENCES_WRONG_KIND;
                    *out = v->second;
                    return QEL_PREFERENCES_FOUND;
                }
            }
        }
    }
    if (!found)
        return QEL_PREFERENCES_NOT_FOUND;
    if (!FromJson(*found, kind, out))
    {
        PREFERENCES_LOG(
            QEL_LOG_LEVEL_WARNING, "%s%s%s in %s is not a %s value; the default applies",
            version ? version : "", HasVersion(version) ? "/" : "", key, domain, KindName(kind));
        return QEL_PREFERENCES_WRONG_KIND;
    }
    return QEL_PREFERENCES_FOUND;
}

bool QelPreferencesBeginBatch(const char* domain)
{
    if (!domain)
        return false;
    // Locked by hand because the lock must outlast this function: each successful start leaves one
    // level held for its end, and each failure gives its level back. The same thread must
    // therefore end the batch.
    g_mutex.lock();
    if (g_batch.depth > 0)
    {
        // Nested: only for the same domain.
        if (g_batch.domain != domain)
        {
            g_mutex.unlock();
            return false;
        }
        ++g_batch.depth;
        return true;
    }
    const QelPreferencesOps* ops = g_ops.load();
    QelPreferencesLock* lock = ops->lock(domain);
    Json::Value root;
    if (!lock || !Load(ops, domain, &root))
    {
        if (lock)
            ops->unlock(lock);
        g_mutex.unlock();
        return false;
    }
    // The shared state is filled only once locking and loading have succeeded, so a failed start
    // leaves no batch open.
    g_batch.domain = domain;
    g_batch.depth = 1;
    g_batch.lock = lock;
    g_batch.root = std::move(root);
    g_batch.dirty = false;
    return true;
}

bool QelPreferencesEndBatch(const char* domain)
{
    std::lock_guard<std::recursive_mutex> hold(g_mutex);
    // An end without a matching start stops here, before it could unlock a level it does not own.
    if (!InBatch(domain))
        return false;
    bool ok = true;
    // After two starts the depth is 2: the inner end lowers it to 1 and writes nothing, and the
    // outer one reaches 0 and stores.
    if (--g_batch.depth == 0)
    {
        const QelPreferencesOps* ops = g_ops.load();
        if (g_batch.dirty)
            ok = Store(ops, domain, g_batch.root);
        // Released after the write, so that another process taking the lock reads the finished
        // document. The batch is closed even when the write failed, and its changes are dropped.
        ops->unlock(g_batch.lock);
        g_batch = Batch();
    }
    g_mutex.unlock(); // the lock taken by the batch's start
    return ok;
}
