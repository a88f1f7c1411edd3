"""Stage 4a: emits the definitions of the record operations: construct,
copy, assign, destruct, accessors and attribute sets."""
from .cexpr import *  # noqa: F401,F403
from .model import *  # noqa: F401,F403


class Definitions:
    def attrset_name(self, t):
        return "QelXsdAttrSet%s" % t.name

    def bit(self, m):
        return "(1u << %d)" % m.bit

    def present(self, m, obj="obj"):
        if not m.optional:
            return "true"
        return "((%s->presence & %s) != 0)" % (obj, self.bit(m))

    def complex_def(self, t):
        c = self.c
        T = t.name
        simple = t.kind == "simple"
        c("// ---- %s" % T)
        if t.attributes:
            self.attrset_def(t)
        # Default construction.
        c("%s* %sConstructDefaultInternal_(%s* obj, QelAllocator* allocator)" % (T, T, T))
        c("{")
        c("    memset(static_cast<void*>(obj), 0, sizeof *obj);")
        if t.base is not None:
            if simple:
                if vkind(t.base) == "string":
                    c("    QelStringConstructAsExtnBase_(&obj->base, allocator);")
                else:
                    c("    %s;" % default_construct(t.base, "&obj->base", "allocator"))
            else:
                c("    %sConstructDefaultInternal_(&obj->base, allocator);" % ctype(t.base))
        for m in t.members:
            f = "&obj->%s" % m.field
            if m.repeated:
                c("    QelVector_%sConstructDefault(%s, allocator);" % (ctype(m.type), f))
            elif not m.optional:
                if m.kind == "any":
                    c("    QelStringConstructDefault(%s, allocator);" % f)
                else:
                    c("    %s;" % default_construct(m.type, f, allocator_name()))
            elif vkind(m.type) == "enum":
                c("    *%s = -1;" % f)
        if t.attributes:
            c("    %sConstructDefaultInternal_(&obj->attributes, allocator);" % self.attrset_name(t))
        c("    obj->allocator = allocator;")
        c("    return obj;")
        c("}")
        # Construct with required values.
        for with_string in (False, True):
            if with_string and not self.has_required_string(t):
                continue
            if not with_string and self.string_form_only(t):
                continue
            params = self.construct_params(t, with_string)
            c("%s* %sConstruct%s(%s)" % (T, T, "WithString_" if with_string else "",
                                         ", ".join(["%s* obj" % T] + params + ["QelAllocator* allocator"])))
            c("{")
            pnames = [p.split()[-1].lstrip("*") for p in params]
            for p, n in zip(params, pnames):
                if p.startswith("const %s" % vector_type_prefix()) and "QelVector_" in p:
                    c("    if (%s == nullptr || %s->begin == %s->end) return nullptr;" % (n, n, n))
                elif ", size_t " in p:
                    # A required repeated element given as an array: none is no record.
                    c("    if (%s == 0 || %s == nullptr) return nullptr;" % (n, n[: -len("Count")]))
            c("    %sConstructDefaultInternal_(obj, allocator);" % T)
            c("    bool ok = true;")
            index = 0
            if simple:
                n = pnames[index]
                index += 1
                if vkind(t.base) == "string":
                    if with_string:
                        c("    ok = ok && QelStringAssign(&obj->base, %s) != nullptr;" % n)
                    else:
                        c("    ok = ok && QelStringAssignCStr(&obj->base, %s) != nullptr;" % n)
                else:
                    c("    obj->base = %s;" % n)
            chain = list(reversed(base_chain(t))) + [t]
            for x in chain:
                path = self.path_to(t, x)
                for m in self.construct_members(x):
                    n = pnames[index]
                    index += 1
                    f = "&obj->%s%s" % (path, m.field)
                    k = vkind(m.type)
                    if self.array_argument(m):
                        # n is the count; the array is named without its suffix.
                        c("    for (size_t i = 0; ok && i < %s; ++i)" % n)
                        c("        ok = QelVector_%sPushBack(%s, &%s[i]);" % (ctype(m.type), f, n[: -len("Count")]))
                    elif m.repeated:
                        c("    ok = ok && QelVector_%sAssign(%s, %s) != nullptr;" % (ctype(m.type), f, n))
                    elif k == "string":
                        if with_string:
                            c("    ok = ok && QelStringAssign(%s, %s) != nullptr;" % (f, n))
                        else:
                            c("    ok = ok && QelStringAssignCStr(%s, %s) != nullptr;" % (f, n))
                    elif k in ("scalar", "enum"):
                        c("    *(%s) = %s;" % (f, n))
                    else:
                        c("    ok = ok && %s;" % assign(m.type, f, n))
            for owner, a in all_attributes(t):
                if a.use != 1:
                    continue
                n = pnames[index]
                index += 1
                f = "&obj->%sattributes.%s" % (self.path_to(t, owner), c_ident(a.name))
                if vkind(a.type) == "string":
                    if with_string:
                        c("    ok = ok && QelStringAssign(%s, %s) != nullptr;" % (f, n))
                    else:
                        c("    ok = ok && QelStringAssignCStr(%s, %s) != nullptr;" % (f, n))
                else:
                    c("    *(%s) = %s;" % (f, n))
            c("    if (!ok) {")
            c("        %sDestruct(obj);" % T)
            c("        return nullptr;")
            c("    }")
            c("    return obj;")
            c("}")
        # Destruct.
        c("void %sDestruct(%s* obj)" % (T, T))
        c("{")
        for m in t.members:
            f = "&obj->%s" % m.field
            if m.repeated:
                c("    QelVector_%sDestruct(%s);" % (ctype(m.type), f))
            elif m.optional:
                if vkind(m.type) not in ("scalar", "enum"):
                    c("    if (%s) %s;" % (self.present(m), destruct(m.type, f)))
            else:
                c("    %s;" % destruct(m.type, f))
        if t.presence_bits:
            c("    obj->presence = 0;")
        if t.attributes:
            c("    %sDestruct(&obj->attributes);" % self.attrset_name(t))
        if t.base is not None:
            if simple:
                c("    %s;" % destruct(t.base, "&obj->base"))
            else:
                c("    %sDestruct(&obj->base);" % ctype(t.base))
        if not (t.members or t.presence_bits or t.attributes or t.base is not None):
            c("    (void)obj;")  # a type without content holds nothing to release
        c("}")
        # Copy and assignment.
        c("%s* %sConstructCopy(%s* obj, const %s* other)" % (T, T, T, T))
        c("{")
        c("    %sConstructDefaultInternal_(obj, other->allocator);" % T)
        c("    if (%sAssign(obj, other) == nullptr) {" % T)
        c("        %sDestruct(obj);" % T)
        c("        return nullptr;")
        c("    }")
        c("    return obj;")
        c("}")
        c("%s* %sAssign(%s* obj, const %s* other)" % (T, T, T, T))
        c("{")
        c("    if (obj == other) return obj;")
        c("    if (%sAssignNoAttrs_(obj, other) == nullptr) return nullptr;" % T)
        if t.attributes:
            c("    if (%sAssign(&obj->attributes, &other->attributes) == nullptr) return nullptr;"
              % self.attrset_name(t))
        if t.base is not None and not simple:
            # The base's attributes travel with it.
            c("    if (%sAssign(&obj->base, &other->base) == nullptr) return nullptr;" % ctype(t.base))
        c("    return obj;")
        c("}")
        c("%s* %sAssignNoAttrs_(%s* obj, const %s* other)" % (T, T, T, T))
        c("{")
        c("    if (obj == other) return obj;")
        c("    bool ok = true;")
        if t.base is not None:
            if simple:
                c("    ok = ok && %s;" % assign(t.base, "&obj->base", "&other->base"))
            else:
                c("    ok = ok && %sAssignNoAttrs_(&obj->base, &other->base) != nullptr;" % ctype(t.base))
        for m in t.members:
            f = m.field
            dst, src = "&obj->%s" % f, "&other->%s" % f
            if m.repeated:
                c("    ok = ok && QelVector_%sAssign(%s, %s) != nullptr;" % (ctype(m.type), dst, src))
            elif not m.optional:
                c("    ok = ok && %s;" % assign(m.type, dst, src))
            else:
                k = vkind(m.type)
                if k in ("scalar", "enum"):
                    c("    if (%s) *(%s) = *(%s);" % (self.present(m, "other"), dst, src))
                else:
                    c("    if (%s) {" % self.present(m, "other"))
                    c("        if (%s) ok = ok && %s;" % (self.present(m, "obj"), assign(m.type, dst, src)))
                    c("        else if (%s) obj->presence |= %s;" % (copy_construct(m.type, dst, src), self.bit(m)))
                    c("        else ok = false;")
                    c("    } else if (%s) {" % self.present(m, "obj"))
                    c("        %s;" % destruct(m.type, dst))
                    c("    }")
            if m.optional:
                c("    obj->presence = (obj->presence & ~%s) | (other->presence & %s);" % (self.bit(m), self.bit(m)))
        c("    obj->allocator = other->allocator;")
        c("    return ok ? obj : nullptr;")
        c("}")
        c("bool %sEqual(const %s* a, const %s* b) { return memcmp(a, b, sizeof *a) == 0; }" % (T, T, T))
        c("bool %sLess(const %s* a, const %s* b) { return memcmp(a, b, sizeof *a) < 0; }" % (T, T, T))
        self.encode_def(t)
        self.accessors_def(t)
        if self.s.root_of(T) is not None:
            self.root_def(t)
        c()

    def path_to(self, t, owner):
        """Field path from an object of t to its part of type owner."""
        path = ""
        x = t
        while x is not owner:
            path += "base."
            x = x.base
        return path

    def attrset_def(self, t):
        c = self.c
        S = self.attrset_name(t)
        c("%s* %sConstructDefaultInternal_(%s* set, QelAllocator* allocator)" % (S, S, S))
        c("{")
        c("    memset(static_cast<void*>(set), 0, sizeof *set);")
        for a in t.attributes:
            f = "&set->%s" % c_ident(a.name)
            k = vkind(a.type)
            if k == "string":
                c("    QelStringConstructDefault(%s, allocator);" % f)
            elif k == "enum":
                c("    *(%s) = -1;" % f)
        c("    (void)allocator;")
        c("    return set;")
        c("}")
        c("void %sDestruct(%s* set)" % (S, S))
        c("{")
        for a in t.attributes:
            if vkind(a.type) == "string":
                c("    QelStringDestruct(&set->%s);" % c_ident(a.name))
        if t.attr_bits:
            c("    set->presence = 0;")
        c("}")
        c("%s* %sAssign(%s* set, const %s* other)" % (S, S, S, S))
        c("{")
        c("    bool ok = true;")
        for a in t.attributes:
            f = c_ident(a.name)
            if vkind(a.type) == "string":
                c("    ok = ok && QelStringAssign(&set->%s, &other->%s) != nullptr;" % (f, f))
            else:
                c("    set->%s = other->%s;" % (f, f))
        if t.attr_bits:
            c("    set->presence = other->presence;")
        c("    return ok ? set : nullptr;")
        c("}")
        c("%s* %sConstructCopy(%s* set, const %s* other)" % (S, S, S, S))
        c("{")
        first_string = next((a for a in t.attributes if vkind(a.type) == "string"), None)
        alloc = "other->%s.allocator" % c_ident(first_string.name) if first_string else "nullptr"
        c("    %sConstructDefaultInternal_(set, %s);" % (S, alloc))
        c("    if (%sAssign(set, other) == nullptr) {" % S)
        c("        %sDestruct(set);" % S)
        c("        return nullptr;")
        c("    }")
        c("    return set;")
        c("}")

    def accessors_def(self, t):
        c = self.c
        T = t.name
        if t.base is not None:
            B = ctype(t.base)
            if t.kind == "simple":
                if vkind(t.base) == "string":
                    c("const char* %sGetBase_(const %s* obj) { return obj != nullptr ? QelStringGetCStr(&obj->base) : "
                      "nullptr; }" % (T, T))
                    c("QelString* %sGetBase_WithString_(%s* obj) { return obj != nullptr ? &obj->base : nullptr; }"
                      % (T, T))
                    c("const char* %sSetBase_(%s* obj, const char* value)" % (T, T))
                    c("{")
                    c("    return QelStringAssignCStr(&obj->base, value) != nullptr ? QelStringGetCStr(&obj->base) : "
                      "nullptr;")
                    c("}")
                    c("QelString* %sSetBase_WithString_(%s* obj, const QelString* value)" % (T, T))
                    c("{")
                    c("    return QelStringAssign(&obj->base, value);")
                    c("}")
                    c("QelString* %sSetBaseNoAttrs_(%s* obj, const QelString* value) { return QelStringAssign(&obj->base, "
                      "value); }" % (T, T))
                else:
                    c("%s* %sGetBase_(%s* obj) { return obj != nullptr ? &obj->base : nullptr; }" % (B, T, T))
                    c("%s* %sSetBase_(%s* obj, %s value)" % (B, T, T, B))
                    c("{")
                    c("    obj->base = value;")
                    c("    return &obj->base;")
                    c("}")
                    c("%s* %sSetBaseNoAttrs_(%s* obj, const %s* value)" % (B, T, T, B))
                    c("{")
                    c("    obj->base = *value;")
                    c("    return &obj->base;")
                    c("}")
            else:
                c("%s* %sGetBase_(%s* obj) { return obj != nullptr ? &obj->base : nullptr; }" % (B, T, T))
                c("%s* %sSetBase_(%s* obj, const %s* base) { return %sAssign(&obj->base, base); }" % (B, T, T, B, B))
                c("%s* %sSetBaseNoAttrs_(%s* obj, const %s* base) { return %sAssignNoAttrs_(&obj->base, base); }"
                  % (B, T, T, B, B))
        for m in t.members:
            self.member_def(t, m)
        for owner, a in all_attributes(t):
            self.attr_def(t, owner, a)

    def member_def(self, t, m):
        c = self.c
        T = t.name
        M = cap(m.name)
        f = m.field
        k = vkind(m.type)
        present = self.present(m)
        mark = "    obj->presence |= %s;" % self.bit(m) if m.optional else None
        if m.repeated:
            V = vector_type(m.type)
            c("%s* %sGet%s(%s* obj) { return obj != nullptr && %s ? &obj->%s : nullptr; }" % (V, T, M, T, present, f))
            c("const %s* %sGet%sConst(const %s* obj) { return obj != nullptr && %s ? &obj->%s : nullptr; }"
              % (V, T, M, T, present, f))
            c("%s* %sGet%sWithVector_(%s* obj) { return %sGet%s(obj); }" % (V, T, M, T, T, M))
            name = "Set%sWithString_" % M if k == "string" else "Set%s" % M
            c("%s* %s%s(%s* obj, const %s* value)" % (V, T, name, T, V))
            c("{")
            c("    if (QelVector_%sAssign(&obj->%s, value) == nullptr) return nullptr;" % (ctype(m.type), f))
            if mark:
                c(mark)
            c("    return &obj->%s;" % f)
            c("}")
        elif k == "string":
            c("const char* %sGet%s(const %s* obj)" % (T, M, T))
            c("{")
            c("    return obj != nullptr && %s ? QelStringGetCStr(&obj->%s) : nullptr;" % (present, f))
            c("}")
            c("QelString* %sGet%sWithString_(%s* obj) { return obj != nullptr && %s ? &obj->%s : nullptr; }"
              % (T, M, T, present, f))
            c("QelString* %sSet%sWithString_(%s* obj, const QelString* value)" % (T, M, T))
            c("{")
            if m.optional:
                c("    if (!%s) {" % present)
                c("        if (QelStringConstructCStrLen(&obj->%s, QelStringGetCStr(value), QelStringGetLength(value), "
                  "obj->allocator) == nullptr)" % f)
                c("            return nullptr;")
                c(mark)
                c("        return &obj->%s;" % f)
                c("    }")
            c("    return QelStringAssign(&obj->%s, value);" % f)
            c("}")
            c("const char* %sSet%s(%s* obj, const char* value)" % (T, M, T))
            c("{")
            if m.optional:
                c("    if (!%s) {" % present)
                c("        if (QelStringConstructCStr(&obj->%s, value, obj->allocator) == nullptr) return nullptr;" % f)
                c(mark)
                c("        return QelStringGetCStr(&obj->%s);" % f)
                c("    }")
            c("    return QelStringAssignCStr(&obj->%s, value) != nullptr ? QelStringGetCStr(&obj->%s) : nullptr;"
              % (f, f))
            c("}")
        elif k in ("scalar", "enum"):
            ct = ctype(m.type)
            c("%s* %sGet%s(%s* obj) { return obj != nullptr && %s ? &obj->%s : nullptr; }" % (ct, T, M, T, present, f))
            c("%s* %sSet%s(%s* obj, %s value)" % (ct, T, M, T, ct))
            c("{")
            c("    obj->%s = value;" % f)
            if mark:
                c(mark)
            c("    return &obj->%s;" % f)
            c("}")
        else:
            ct = ctype(m.type)
            c("%s* %sGet%s(%s* obj) { return obj != nullptr && %s ? &obj->%s : nullptr; }" % (ct, T, M, T, present, f))
            c("%s* %sSet%s(%s* obj, const %s* value)" % (ct, T, M, T, ct))
            c("{")
            if m.optional:
                c("    if (!%s) {" % present)
                c("        if (!%s) return nullptr;" % copy_construct(m.type, "&obj->%s" % f, "value"))
                c(mark)
                c("        return &obj->%s;" % f)
                c("    }")
            c("    return %s ? &obj->%s : nullptr;" % (assign(m.type, "&obj->%s" % f, "value"), f))
            c("}")
        if m.kind == "choice" and not m.repeated:
            for alt in self.forwarded_alts(t, m):
                self.forward_alt_def(t, m, alt)

    def forward_alt_def(self, t, m, alt):
        c = self.c
        T = t.name
        C = m.type.name
        X = cap(alt.name)
        f = m.field
        k = vkind(alt.type)
        st = self.alt_storage(alt)

        def setter(result, name, param):
            call = "%sSet%s(&obj->%s, value)" % (C, name, f)
            if not m.optional:
                c("%s %sSet%s(%s* obj, %s) { return obj != nullptr ? %s : nullptr; }" % (result, T, name, T, param,
                                                                                        call))
                return
            # An absent optional choice is made present (and owned) first.
            c("%s %sSet%s(%s* obj, %s)" % (result, T, name, T, param))
            c("{")
            c("    if (obj == nullptr) return nullptr;")
            c("    if (!%s) {" % self.present(m))
            c("        %sConstructDefaultInternal_(&obj->%s, obj->allocator);" % (C, f))
            c("        obj->presence |= %s;" % self.bit(m))
            c("    }")
            c("    return %s;" % call)
            c("}")

        if alt.repeated:
            w = "WithString_" if k == "string" else ""
            c("%s* %sGet%s(%s* obj) { return obj != nullptr ? %sGet%s(&obj->%s) : nullptr; }" % (st, T, X, T, C, X, f))
            setter("%s*" % st, X + w, "const %s* value" % st)
        elif k == "string":
            c("const char* %sGet%s(const %s* obj) { return obj != nullptr ? %sGet%s(&obj->%s) : nullptr; }"
              % (T, X, T, C, X, f))
            setter("const char*", X, "const char* value")
        elif k in ("scalar", "enum"):
            c("%s* %sGet%s(%s* obj) { return obj != nullptr ? %sGet%s(&obj->%s) : nullptr; }" % (st, T, X, T, C, X, f))
            setter("%s*" % st, X, "%s value" % st)
        else:
            c("%s* %sGet%s(%s* obj) { return obj != nullptr ? %sGet%s(&obj->%s) : nullptr; }" % (st, T, X, T, C, X, f))
            setter("%s*" % st, X, "const %s* value" % st)

    def attr_def(self, t, owner, a):
        c = self.c
        T = t.name
        A = cap(a.name)
        path = self.path_to(t, owner)
        set_ = "obj->%sattributes" % path
        f = "%s.%s" % (set_, c_ident(a.name))
        k = vkind(a.type)
        present = "true" if a.use == 1 else "((%s.presence & (1u << %d)) != 0)" % (set_, a.bit)
        mark = None if a.use == 1 else "    %s.presence |= (1u << %d);" % (set_, a.bit)
        if k == "string":
            c("const char* %sGet%sAttribute(const %s* obj)" % (T, A, T))
            c("{")
            c("    return obj != nullptr && %s ? QelStringGetCStr(&%s) : nullptr;" % (present, f))
            c("}")
            c("QelString* %sGet%sAttributeWithString_(%s* obj) { return obj != nullptr && %s ? &%s : nullptr; }"
              % (T, A, T, present, f))
            c("QelString* %sSet%sAttributeWithString_(%s* obj, const QelString* value)" % (T, A, T))
            c("{")
            c("    if (QelStringAssign(&%s, value) == nullptr) return nullptr;" % f)
            if mark:
                c(mark)
            c("    return &%s;" % f)
            c("}")
            c("const char* %sSet%sAttribute(%s* obj, const char* value)" % (T, A, T))
            c("{")
            c("    if (QelStringAssignCStr(&%s, value) == nullptr) return nullptr;" % f)
            if mark:
                c(mark)
            c("    return QelStringGetCStr(&%s);" % f)
            c("}")
        else:
            ct = ctype(a.type)
            c("%s* %sGet%sAttribute(%s* obj) { return obj != nullptr && %s ? &%s : nullptr; }" % (ct, T, A, T, present, f))
            c("%s* %sSet%sAttribute(%s* obj, %s value)" % (ct, T, A, T, ct))
            c("{")
            c("    %s = value;" % f)
            if mark:
                c(mark)
            c("    return &%s;" % f)
            c("}")
