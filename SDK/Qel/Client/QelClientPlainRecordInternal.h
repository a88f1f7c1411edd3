/*
 * Generates, by macro, the C-style functions that accompany a statistics struct. The first macro
 * builds names by pasting the record's name in front, so one expansion yields the whole construct,
 * copy, assign and destruct set, and the second adds one read accessor per use. The expansions are
 * ordinary function definitions, not inline ones, so each record is expanded in a single source
 * file. Copy construction assigns straight into raw memory, which holds only while every member is
 * a plain value.
 */
#pragma once
// Statistics records hold plain values only: default construction leaves
// them as they are, copies are member-wise, destruction has nothing to free.
// One macro emits those functions and one the read accessors, so every
// statistics record behaves alike.

#define QEL_CLIENT_PLAIN_RECORD_FUNCTIONS_(Record)                                                 \
    Record* Record##ConstructDefault(Record* record)                                               \
    {                                                                                              \
        return record;                                                                             \
    }                                                                                              \
    Record* Record##ConstructCopy(Record* record, const Record* other)                             \
    {                                                                                              \
        *record = *other;                                                                          \
        return record;                                                                             \
    }                                                                                              \
    Record* Record##Assign(Record* record, const Record* other)                                    \
    {                                                                                              \
        *record = *other;                                                                          \
        return record;                                                                             \
    }                                                                                              \
    void Record##Destruct(Record*) {}

// Name and field are separate arguments, so one field can be served under two public names. The
// value is returned by copy, and record must not be NULL.
#define QEL_CLIENT_RECORD_GETTER_(Record, Type, Name, field)                                       \
    Type Record##Get##Name(const Record* record)                                                   \
    {                                                                                              \
        return record->field;                                                                      \
    }
