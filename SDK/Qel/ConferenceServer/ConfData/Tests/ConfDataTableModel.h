/*
 * Predicts what a table of records should hold and report after each received list of items.
 * Notify and Publish first drop the sender's old records when the list is full, then pass every
 * item in order through the shared Apply, so a later item sees the effect of the earlier ones. The
 * private helpers append to one ModelResult, and the two entry points derive its flags at the end.
 * The rows map is public and lives across calls, which lets a test compare it with the real table
 * after each step.
 */
#pragma once
// A reference model of the camera and recorder tables, written from their
// rules alone: plain ordered maps keyed by the (altId, id) pair. It applies
// Notify and Publish item lists and says which items the result list must
// hold, whether the result section is there, and its Full flag.
#include <array>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace confdatatest
{

// An empty optional means not given, which differs from a given empty string.
typedef std::optional<std::string> Opt;

struct ModelRecord
{
    // An empty focusId marks a direct record, a non-empty one an indirect record; ClearOwner
    // depends on this.
    std::string altId, participantUri, focusId, sourceFocusId, id;
    std::array<std::string, 5> values; // name, type, control, source, status
    bool operator==(const ModelRecord&) const = default;
};

// An item as it travels: InfoType (-1 unknown), ids, optional values and URI.
struct ModelItem
{
    // The types are 0 remove, 1 change and 2 add. Apply's add branch relies on this default and
    // sets no type on its result item.
    int type = 2;
    std::string altId, id;
    std::array<Opt, 5> values;
    Opt participantUri;
    bool operator==(const ModelItem&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Opt& o)
{
    return os << (o ? "\"" + *o + "\"" : std::string("-"));
}
inline std::ostream& operator<<(std::ostream& os, const ModelRecord& r)
{
    os << "{" << r.altId << "," << r.id << " uri=" << r.participantUri << " focus=" << r.focusId
       << " source=" << r.sourceFocusId;
    for (const std::string& v : r.values)
        os << " " << v;
    return os << "}";
}
inline std::ostream& operator<<(std::ostream& os, const ModelItem& i)
{
    os << "{" << i.type << " " << i.altId << "," << i.id;
    for (const Opt& v : i.values)
        os << " " << v;
    return os << " uri=" << i.participantUri << "}";
}

struct ModelResult
{
    bool section = false; // a section was added (the changed flag)
    bool full = false;
    std::vector<ModelItem> items;
    // These items follow the map's key order, which a real table need not share, so a comparison
    // may have to treat the first clearedPrefix items as unordered.
    size_t clearedPrefix = 0; // leading Remove items in the table's own order
};

class TableModel
{
  public:
    typedef std::pair<std::string, std::string> Key;
    std::map<Key, ModelRecord> rows;

    // focusId, sourceFocusId: NULL when not given.
    ModelResult Notify(bool full, const std::vector<ModelItem>& items, const Opt& focusId,
                       const Opt& sourceFocusId)
    {
        ModelResult r;
        bool replaced = false;
        // A full list without a focus id replaces the whole table. The old rows go without Remove
        // items, and the full flag tells the reader to discard them.
        if (full && !focusId)
        {
            rows.clear();
            replaced = true;
        }
        else if (full)
            ClearOwner(nullptr, &*focusId, &r);
        for (const ModelItem& item : items)
            Apply(item, std::nullopt, focusId, sourceFocusId, &r);
        // A replacement yields a section even when no item was accepted, since the emptied table
        // is itself news.
        r.section = replaced || !r.items.empty();
        r.full = replaced;
        return r;
    }

    ModelResult Publish(bool full, const std::vector<ModelItem>& items, const std::string& uri)
    {
        ModelResult r;
        if (full)
            ClearOwner(&uri, nullptr, &r);
        for (const ModelItem& item : items)
            Apply(item, uri, std::nullopt, std::nullopt, &r);
        // Publish clears one URI's direct records at most, so it reports each as a Remove item and
        // never claims a full table.
        r.section = !r.items.empty();
        r.full = false;
        return r;
    }

  private:
    static ModelItem Remove(const ModelRecord& rec)
    {
        ModelItem i;
        i.type = 0;
        i.altId = rec.altId;
        i.id = rec.id;
        return i;
    }

    // Direct records of a URI, or indirect records of a focus id.
    void ClearOwner(const std::string* uri, const std::string* focus, ModelResult* r)
    {
        for (auto it = rows.begin(); it != rows.end();)
        {
            const ModelRecord& rec = it->second;
            const bool direct = rec.focusId.empty();
            // A publisher's full list leaves indirect records alone, even those with its own URI,
            // and a focus's full list leaves direct ones alone.
            const bool match =
                uri ? (direct && rec.participantUri == *uri) : (!direct && rec.focusId == *focus);
            if (!match)
            {
                ++it;
                continue;
            }
            // The Remove item is copied out first because rec refers into the row that erase
            // destroys.
            r->items.push_back(Remove(rec));
            ++r->clearedPrefix;
            it = rows.erase(it);
        }
    }

    void Apply(const ModelItem& item, const Opt& publisher, const Opt& focusId,
               const Opt& sourceFocusId, ModelResult* r)
    {
        const Key key{item.altId, item.id};
        auto it = rows.find(key);
        // The ownership rule of a change or removal.
        auto owned = [&](const ModelRecord& rec)
        {
            if (publisher && rec.participantUri != *publisher)
                return false;
            // With a focus id given, a direct record fails here too, since its empty focusId
            // differs. With neither publisher nor focus, any record may be changed.
            if (focusId && rec.focusId != *focusId)
                return false;
            return true;
        };
        switch (item.type)
        {
        case 0:
            if (it == rows.end() || !owned(it->second))
                return;
            r->items.push_back(Remove(it->second));
            rows.erase(it);
            return;
        case 1:
        {
            if (it == rows.end() || !owned(it->second))
                return;
            ModelItem change;
            change.type = 1;
            change.altId = item.altId;
            change.id = item.id;
            // The report echoes the values that were given, even if they equal the stored ones,
            // and carries no URI.
            change.values = item.values;
            r->items.push_back(change);
            for (size_t v = 0; v < 5; ++v)
                if (item.values[v])
                    it->second.values[v] = *item.values[v];
            return;
        }
        case 2:
        {
            // This compares two optionals, so an item without a URI is refused as well as one
            // naming somebody else.
            if (publisher && item.participantUri != publisher)
                return;
            if (!item.participantUri)
                return;
            ModelRecord rec;
            for (size_t v = 0; v < 5; ++v)
            {
                // An add needs all five values. The record is built aside, so giving up here
                // leaves the table untouched.
                if (!item.values[v])
                    return;
                rec.values[v] = *item.values[v];
            }
            rec.altId = item.altId;
            rec.id = item.id;
            rec.participantUri = *item.participantUri;
            rec.focusId = focusId.value_or("");
            rec.sourceFocusId = sourceFocusId.value_or("");
            // An add overwrites a row with the same key whoever owned it, because owned is not
            // consulted, and is still reported as a plain add.
            rows[key] = rec;
            ModelItem add;
            add.altId = rec.altId;
            add.id = rec.id;
            for (size_t v = 0; v < 5; ++v)
                add.values[v] = rec.values[v];
            // An empty URI is stored in the record but left out of the reported item.
            if (!rec.participantUri.empty())
                add.participantUri = rec.participantUri;
            r->items.push_back(add);
            return;
        }
        default:
            return;
        }
    }
};

} // namespace confdatatest
