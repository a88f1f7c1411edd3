"""Stage 4b: emits the definitions of the enumerations and the choices."""
from .cexpr import *  # noqa: F401,F403
from .model import *  # noqa: F401,F403


class Choices:
    def enum_def(self, t):
        c = self.c
        E = t.name
        values = ", ".join(c_string(v) for v in t.values)
        c("static const char* const Enum%d[] = {%s, \"\"};" % (t.list_id, values))
        c("static const QelXsdRestriction QelXsdSRestr%d = {Enum%d, {0, 0, 0, 0}};" % (t.restriction_id, t.list_id))
        c("%s* %sConstructDefaultInternal_(%s* value)" % (E, E, E))
        c("{")
        c("    *value = -1;")
        c("    return value;")
        c("}")
        c("%s* %sConstructCopy(%s* value, const %s* other)" % (E, E, E, E))
        c("{")
        c("    *value = *other;")
        c("    return value;")
        c("}")
        c("%s* %sAssign(%s* value, const %s* other) { return %sConstructCopy(value, other); }" % (E, E, E, E, E))
        c("void %sDestruct(%s*) {}" % (E, E))
        c("bool %sEqual(const %s* a, const %s* b) { return *a == *b; }" % (E, E, E))
        c("bool %sLess(const %s* a, const %s* b) { return *a < *b; }" % (E, E, E))
        c("void %sConvXml2C(%s* value, const QelString* text)" % (E, E))
        c("{")
        c("    *value = QelXsdEnumFromText(Enum%d, %d, text);" % (t.list_id, len(t.values)))
        c("}")
        c("const char* %sToCStr(%s value)" % (E, E))
        c("{")
        c("    return value >= 0 && value < %d ? Enum%d[value] : \"ERROR!\";" % (len(t.values), t.list_id))
        c("}")
        c("QelString* QelXsdParserPrintToString_%s(const %s* value, QelString* out)" % (E, E))
        c("{")
        c("    if (*value >= 0 && *value < %d) QelStringAppendCStr(out, Enum%d[*value]);" % (len(t.values), t.list_id))
        c("    return out;")
        c("}")
        c("bool %sValidateXml(const QelXsdRestriction*, const void*) { return true; }" % E)
        c("bool %sValidateBinary(const QelXsdRestriction*, const void*) { return true; }" % E)
        c("bool %sEncode(const %s* value, const char* name, const char* prefix, const char* ns, bool, QelString* out)"
          % (E, E))
        c("{")
        c("    const char* text = *value >= 0 && *value < %d ? Enum%d[*value] : \"\";" % (len(t.values), t.list_id))
        c("    return QelXsdParserEncodeOpenTag(name, prefix, ns, out) &&")
        c("           QelXsdParserPrintEscaped_(text, strlen(text), out) &&")
        c("           QelXsdParserEncodeCloseTag(name, ns != nullptr && *ns ? prefix : \"\", out);")
        c("}")
        c("static bool %sConvert_(void* value, const QelString* text, QelAllocator*)" % E)
        c("{")
        c("    %sConvXml2C(static_cast<%s*>(value), text);" % (E, E))
        c("    return true;")
        c("}")
        c("static const QelXsdBaseType BaseType_%s = {%s, %sValidateXml, %sConvert_, nullptr};"
          % (E, c_string(E), E, E))
        c("const QelXsdTypeInfo TypeInfo_%s = {%s, nullptr, nullptr, nullptr, 0, nullptr, &QelXsdSRestr%d, "
          "&TypeInfo_%s, &BaseType_%s, nullptr};" % (E, c_string(E), t.restriction_id, E, E))
        c()

    # ------------------------------------------------------------ choices

    def alt_storage(self, m):
        if m.repeated:
            return vector_type(m.type)
        return ctype(m.type)

    def choice_def(self, t):
        c = self.c
        C = t.name
        c("// ---- choice %s" % C)
        c("%s* %sConstructDefaultInternal_(%s* choice, QelAllocator* allocator)" % (C, C, C))
        c("{")
        c("    memset(static_cast<void*>(choice), 0, sizeof *choice);")
        c("    choice->allocator = allocator;")
        c("    return choice;")
        c("}")
        c("void %sDestruct(%s* choice)" % (C, C))
        c("{")
        c("    switch (choice->selector) {")
        for i, m in t.selected():
            if m.repeated:
                c("    case %d: QelVector_%sDestruct(&choice->value.%s); break;" % (i, ctype(m.type), c_ident(m.name)))
            else:
                c("    case %d: %s; break;" % (i, destruct(m.type, "&choice->value.%s" % c_ident(m.name))))
        c("    default: break;")
        c("    }")
        c("    memset(static_cast<void*>(&choice->value), 0, sizeof choice->value);")
        c("    choice->selector = 0;")
        c("}")
        c("%s* %sConstructCopy(%s* choice, const %s* other)" % (C, C, C, C))
        c("{")
        c("    %sConstructDefaultInternal_(choice, other->allocator);" % C)
        c("    bool ok = true;")
        c("    switch (other->selector) {")
        for i, m in t.selected():
            f = c_ident(m.name)
            if m.repeated:
                expr = "(QelVector_%sConstructCopy(&choice->value.%s, &other->value.%s) != nullptr)" % (
                    ctype(m.type), f, f)
            else:
                expr = copy_construct(m.type, "&choice->value.%s" % f, "&other->value.%s" % f)
            c("    case %d: ok = %s; break;" % (i, expr))
        c("    default: break;")
        c("    }")
        c("    if (!ok) return nullptr;")
        c("    choice->selector = other->selector;")
        c("    return choice;")
        c("}")
        c("%s* %sAssign(%s* choice, const %s* other)" % (C, C, C, C))
        c("{")
        c("    if (choice == other) return choice;")
        c("    if (choice->selector == other->selector) {")
        c("        bool ok = true;")
        c("        switch (other->selector) {")
        for i, m in t.selected():
            f = c_ident(m.name)
            if m.repeated:
                expr = "(QelVector_%sAssign(&choice->value.%s, &other->value.%s) != nullptr)" % (ctype(m.type), f, f)
            else:
                expr = assign(m.type, "&choice->value.%s" % f, "&other->value.%s" % f)
            c("        case %d: ok = %s; break;" % (i, expr))
        c("        default: break;")
        c("        }")
        c("        return ok ? choice : nullptr;")
        c("    }")
        c("    %sDestruct(choice);" % C)
        c("    return %sConstructCopy(choice, other) != nullptr ? choice : nullptr;" % C)
        c("}")
        c("bool %sEqual(const %s* a, const %s* b) { return memcmp(a, b, sizeof *a) == 0; }" % (C, C, C))
        c("bool %sLess(const %s* a, const %s* b) { return memcmp(a, b, sizeof *a) < 0; }" % (C, C, C))
        c("QelInt %sGetSelector(const %s* choice) { return choice->selector; }" % (C, C))
        c("const char* %sEnumsToCStr(QelInt selector)" % C)
        c("{")
        c("    switch (selector) {")
        for i, m in t.selected():
            c("    case %d: return %s;" % (i, c_string("%s_%s" % (t.enum_prefix, self.alt_text(m)))))
        c("    default: return \"Unknown enum\";")
        c("    }")
        c("}")
        c("bool %sEncode(const %s* choice, const char*, const char*, const char*, bool shortNames, QelString* out)"
          % (C, C))
        c("{")
        c("    switch (choice->selector) {")
        for i, m in t.selected():
            f = c_ident(m.name)
            tag = self.tag_expr(m)
            if m.kind == "any":
                if m.repeated:
                    c("    case %d: return QelXmlRawStringVectorEncode(&choice->value.%s, \"\", \"\", \"\", shortNames, "
                      "out);" % (i, f))
                else:
                    c("    case %d: return QelXmlRawStringEncode(&choice->value.%s, \"\", \"\", \"\", shortNames, out);"
                      % (i, f))
            elif m.repeated:
                # An item that cannot be written fails the encode, as in a record.
                c("    case %d: return %s(&choice->value.%s, %s, \"\", \"\", shortNames, out);"
                  % (i, vector_encoder(m.type), f, tag))
            else:
                c("    case %d: return %s;" % (i, encode_call(m.type, "&choice->value.%s" % f, tag, "shortNames",
                                                             "out")))
        c("    default: return true;")
        c("    }")
        c("}")
        for i, m in t.selected():
            self.choice_alt_def(t, m, i)
        # Constructors numbered by position (selector - 1), for callers that
        # pick the alternative by number.
        for n, m in ((m.selector - 1, m) for m in t.alternatives):
            c("%s* %sConstruct%d(%s* choice, %s value, QelAllocator* allocator)"
              % (t.name, t.name, n, t.name, self.numbered_construct_param(m)))
            c("{")
            c("    return %s%s(choice, value, allocator);" % (t.name, self.numbered_construct_target(m)))
            c("}")
            c()
        c()

    def tag_expr(self, m):
        if m.short and m.short != m.tag:
            return "(shortNames ? %s : %s)" % (c_string(m.short), c_string(m.tag))
        return c_string(m.tag)

    def choice_alt_def(self, t, m, i):
        c = self.c
        C = t.name
        X = cap(m.name)
        f = c_ident(m.name)
        k = vkind(m.type)
        st = self.alt_storage(m)
        if m.repeated:
            c("%s* %sGet%s(%s* choice)" % (st, C, X, C))
            c("{")
            c("    return choice != nullptr && choice->selector == %d ? &choice->value.%s : nullptr;" % (i, f))
            c("}")
            c("const %s* %sGet%sConst(const %s* choice)" % (st, C, X, C))
            c("{")
            c("    return choice != nullptr && choice->selector == %d ? &choice->value.%s : nullptr;" % (i, f))
            c("}")
            c("%s* %sGet%sWithVector_(%s* choice) { return %sGet%s(choice); }" % (st, C, X, C, C, X))
            setter = "WithString_" if k == "string" else ""
            c("%s* %sSet%s%s(%s* choice, const %s* value)" % (st, C, X, setter, C, st))
            c("{")
            c("    %sDestruct(choice);" % C)
            c("    if (QelVector_%sConstructCopy(&choice->value.%s, value) == nullptr) return nullptr;" % (ctype(m.type), f))
            c("    choice->selector = %d;" % i)
            c("    return &choice->value.%s;" % f)
            c("}")
            c("%s* %sConstruct%s%s(%s* choice, const %s* value, QelAllocator* allocator)" % (C, C, X, setter, C, st))
            c("{")
            c("    %sConstructDefaultInternal_(choice, allocator);" % C)
            c("    return %sSet%s%s(choice, value) != nullptr ? choice : nullptr;" % (C, X, setter))
            c("}")
        elif k == "string":
            c("const char* %sGet%s(const %s* choice)" % (C, X, C))
            c("{")
            c("    return choice != nullptr && choice->selector == %d ? QelStringGetCStr(&choice->value.%s) : nullptr;"
              % (i, f))
            c("}")
            c("QelString* %sGet%sWithString_(%s* choice)" % (C, X, C))
            c("{")
            c("    return choice != nullptr && choice->selector == %d ? &choice->value.%s : nullptr;" % (i, f))
            c("}")
            c("const char* %sSet%s(%s* choice, const char* value)" % (C, X, C))
            c("{")
            c("    %sDestruct(choice);" % C)
            c("    if (QelStringConstructCStr(&choice->value.%s, value, choice->allocator) == nullptr) return nullptr;"
              % f)
            c("    choice->selector = %d;" % i)
            c("    return QelStringGetCStr(&choice->value.%s);" % f)
            c("}")
            c("QelString* %sSet%sWithString_(%s* choice, const QelString* value)" % (C, X, C))
            c("{")
            c("    %sDestruct(choice);" % C)
            c("    if (QelStringConstructCStrLen(&choice->value.%s, QelStringGetCStr(value), QelStringGetLength(value), "
              "choice->allocator) == nullptr)" % f)
            c("        return nullptr;")
            c("    choice->selector = %d;" % i)
            c("    return &choice->value.%s;" % f)
            c("}")
            c("%s* %sConstruct%s(%s* choice, const char* value, QelAllocator* allocator)" % (C, C, X, C))
            c("{")
            c("    %sConstructDefaultInternal_(choice, allocator);" % C)
            c("    return %sSet%s(choice, value) != nullptr ? choice : nullptr;" % (C, X))
            c("}")
            c("%s* %sConstruct%sWithString_(%s* choice, const QelString* value, QelAllocator* allocator)"
              % (C, C, X, C))
            c("{")
            c("    %sConstructDefaultInternal_(choice, allocator);" % C)
            c("    return %sSet%sWithString_(choice, value) != nullptr ? choice : nullptr;" % (C, X))
            c("}")
        elif k in ("scalar", "enum"):
            c("%s* %sGet%s(%s* choice)" % (st, C, X, C))
            c("{")
            c("    return choice != nullptr && choice->selector == %d ? &choice->value.%s : nullptr;" % (i, f))
            c("}")
            c("%s* %sSet%s(%s* choice, %s value)" % (st, C, X, C, st))
            c("{")
            c("    %sDestruct(choice);" % C)
            c("    choice->value.%s = value;" % f)
            c("    choice->selector = %d;" % i)
            c("    return &choice->value.%s;" % f)
            c("}")
            c("%s* %sConstruct%s(%s* choice, %s value, QelAllocator* allocator)" % (C, C, X, C, st))
            c("{")
            c("    %sConstructDefaultInternal_(choice, allocator);" % C)
            c("    %sSet%s(choice, value);" % (C, X))
            c("    return choice;")
            c("}")
        else:
            c("%s* %sGet%s(%s* choice)" % (st, C, X, C))
            c("{")
            c("    return choice != nullptr && choice->selector == %d ? &choice->value.%s : nullptr;" % (i, f))
            c("}")
            c("%s* %sSet%s(%s* choice, const %s* value)" % (st, C, X, C, st))
            c("{")
            c("    if (choice->selector == %d && &choice->value.%s == value) return &choice->value.%s;" % (i, f, f))
            c("    %sDestruct(choice);" % C)
            c("    if (!%s) return nullptr;" % copy_construct(m.type, "&choice->value.%s" % f, "value"))
            c("    choice->selector = %d;" % i)
            c("    return &choice->value.%s;" % f)
            c("}")
            c("%s* %sConstruct%s(%s* choice, const %s* value, QelAllocator* allocator)" % (C, C, X, C, st))
            c("{")
            c("    %sConstructDefaultInternal_(choice, allocator);" % C)
            c("    return %sSet%s(choice, value) != nullptr ? choice : nullptr;" % (C, X))
            c("}")

    # ------------------------------------------------------------ complex and simple types
