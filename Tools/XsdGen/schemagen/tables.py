"""Stage 5: emits the node wrappers and the constant tables that the
schema-driven parser walks."""
from .cexpr import *  # noqa: F401,F403
from .model import *  # noqa: F401,F403


class Tables:
    def tables(self):
        """Wrappers and schema tables, appended to each unit for its types."""
        for index in range(len(self.units)):
            self.c = self.units[index]
            self.unit_tables([t for t in self.s.order if self.unit_of.get(t.name, 0) == index],
                             [r for r in self.s.roots if self.unit_of.get(r[1], 0) == index])

    def unit_tables(self, types, roots):
        c = self.c
        c("// ================================================================ schema tables")
        c("namespace {")
        # Forward declarations of every table record of this unit.
        for t in types:
            if isinstance(t, Complex):
                if t.kind == "complex":
                    c("extern const QelXsdParticle TypeInfoParts_%sPNode;" % t.name)
                if t.base is not None:
                    c("extern const QelXsdParticle TypeInfo_%sBase%d;" % (t.name, t.base_id))
                for m in t.members:
                    if m.kind == "choice":
                        c("extern const QelXsdParticle C%d_%s;" % (m.id, m.type.name))
                    elif m.kind == "group":
                        c("extern const QelXsdParticle S%d_%s;" % (m.id, m.type.name))
                    else:
                        c("extern const QelXsdParticle %s;" % self.elem_record(m))
            if isinstance(t, Choice):
                for m in t.alternatives:
                    c("extern const QelXsdParticle %s;" % self.elem_record(m))
        for root in roots:
            c("extern const QelXsdParticle Elem_%s%d;" % (c_ident(root[0]), root[2]))
        c("}  // namespace")
        c()
        # Groups first: their element lists are the parts of the sequence
        # nodes that hold them (and share their unit).
        for t in types:
            if isinstance(t, Complex) and t.kind == "group":
                self.complex_tables(t)
        for t in types:
            if isinstance(t, Complex) and t.kind != "group":
                self.complex_tables(t)
            if isinstance(t, Choice):
                self.choice_tables(t)
        for root in roots:
            self.root_tables(root)

    def storage(self, m):
        return vector_type(m.type) if m.repeated else ctype(m.type)

    def wrappers(self, m, parent, modify):
        """C, M, D (and I, A, IDel for repeated) wrappers of a node. `modify`
        is the expression storing v into p, true when it was stored: a value
        that cannot be stored fails the document instead of going missing."""
        c = self.c
        n = m.id
        st = self.storage(m)
        c("static void* CWrapper%d(QelAllocator* allocator)" % n)
        c("{")
        c("    auto* value = static_cast<%s*>(QelAllocatorAllocate(allocator, sizeof(%s)));" % (st, st))
        c("    if (value == nullptr) return nullptr;")
        c("    memset(static_cast<void*>(value), 0, sizeof *value);")
        if m.repeated:
            c("    QelVector_%sConstructDefault(value, allocator);" % ctype(m.type))
        elif m.kind == "any" or vkind(m.type) == "string":
            c("    QelXsdConstruct_QelString(value, allocator);")
        else:
            c("    %s;" % default_construct(m.type, "value", "allocator"))
        c("    return value;")
        c("}")
        c("static bool MWrapper%d(void* parent, void* value)" % n)
        c("{")
        c("    auto* p = static_cast<%s*>(parent);" % parent)
        c("    auto* v = static_cast<%s*>(value);" % st)
        c("    return %s;" % modify)
        c("}")
        c("static void DWrapper%d(void* value, QelAllocator* allocator)" % n)
        c("{")
        c("    auto* v = static_cast<%s*>(value);" % st)
        if m.repeated:
            c("    QelVector_%sDestruct(v);" % ctype(m.type))
        else:
            c("    %s;" % destruct(m.type, "v"))
        c("    QelAllocatorDeallocate(allocator, v, sizeof *v);")
        c("}")
        if m.repeated:
            it = ctype(m.type)
            c("static void* IWrapper%d(QelAllocator* allocator)" % n)
            c("{")
            c("    auto* item = static_cast<%s*>(QelAllocatorAllocate(allocator, sizeof(%s)));" % (it, it))
            c("    if (item == nullptr) return nullptr;")
            c("    memset(static_cast<void*>(item), 0, sizeof *item);")
            if vkind(m.type) == "string":
                c("    QelXsdConstruct_QelString(item, allocator);")
            else:
                c("    %s;" % default_construct(m.type, "item", "allocator"))
            c("    return item;")
            c("}")
            c("static bool AWrapper%d(void* vector, void* item)" % n)
            c("{")
            c("    // An item that cannot be appended fails the document.")
            c("    return QelVector_%sPushBack(static_cast<%s*>(vector), static_cast<const %s*>(item));" % (it, st, it))
            c("}")
            c("static void IDelWrapper%d(void* item, QelAllocator* allocator)" % n)
            c("{")
            c("    auto* v = static_cast<%s*>(item);" % it)
            c("    %s;" % destruct(m.type, "v"))
            c("    QelAllocatorDeallocate(allocator, v, sizeof *v);")
            c("}")

    def particle(self, var, kind, name, m_lo, m_hi, node_id, wildcard, type_ref, short, parts, n_parts, fns,
                 static=True):
        c = self.c
        fields = [str(kind), c_string(name), str(m_lo), "0x%X" % m_hi if m_hi == UNBOUNDED else str(m_hi),
                  str(node_id), str(wildcard), ("&" + type_ref) if type_ref else "nullptr", "nullptr",
                  c_string(short) if short else "nullptr", str(n_parts), parts if parts else "nullptr"]
        fields.extend(fns)
        c("namespace {")
        c("const QelXsdParticle %s = {%s};" % (var, ", ".join(fields)))
        c("}  // namespace")

    def fns(self, m):
        n = m.id
        if m.repeated:
            return ["CWrapper%d" % n, "MWrapper%d" % n, "IWrapper%d" % n, "DWrapper%d" % n, "AWrapper%d" % n,
                    "IDelWrapper%d" % n]
        return ["CWrapper%d" % n, "MWrapper%d" % n, "nullptr", "DWrapper%d" % n, "nullptr", "nullptr"]

    def member_modify(self, t, m):
        f = m.field
        M = cap(m.name)
        k = vkind(m.type)
        T = t.name
        if m.repeated:
            name = "Set%sWithString_" % M if k == "string" else "Set%s" % M
            return "%s%s(p, v) != nullptr" % (T, name)
        if not m.optional:
            if m.kind == "any":
                return "QelStringAssign(&p->%s, v) != nullptr" % f
            return assign(m.type, "&p->%s" % f, "v")
        if k == "string":
            return "%sSet%sWithString_(p, v) != nullptr" % (T, M)
        if k in ("scalar", "enum"):
            return "%sSet%s(p, *v) != nullptr" % (T, M)
        return "%sSet%s(p, v) != nullptr" % (T, M)

    def complex_tables(self, t):
        c = self.c
        T = t.name
        c("// ---- tables of %s" % T)
        for m in t.members:
            if m.kind == "choice":
                self.wrappers(m, T, self.member_modify(t, m))
                parts_var = "TypeInfoAlternatives_%s" % m.type.name
                self.particle("C%d_%s" % (m.id, m.type.name), 2, "", m.lo, m.hi, m.id, 0, None, None, parts_var,
                              len(m.type.alternatives), self.fns(m))
            elif m.kind == "group":
                # A sequence node without a tag: it creates the group record,
                # its elements fill it, and it is stored into the member.
                self.wrappers(m, T, self.member_modify(t, m))
                self.particle("S%d_%s" % (m.id, m.type.name), 3, "", m.lo, m.hi, m.id, 0, None, None,
                              "TypeInfoParts_%s" % m.type.name, len(m.type.members), self.fns(m))
            else:
                self.wrappers(m, T, self.member_modify(t, m))
                self.particle(self.elem_record(m), 5, m.tag, m.lo, m.hi, m.id, 1 if m.kind == "any" else 0,
                              typeinfo_ref(m.type), m.short, None, 0, self.fns(m))
        # The sequence.
        part_refs = []
        for m in t.members:
            if m.kind == "choice":
                part_refs.append("&C%d_%s" % (m.id, m.type.name))
            elif m.kind == "group":
                part_refs.append("&S%d_%s" % (m.id, m.type.name))
            else:
                part_refs.append("&" + self.elem_record(m))
        if part_refs:
            c("namespace {")
            c("const QelXsdParticle* const TypeInfoParts_%s[] = {%s};" % (T, ", ".join(part_refs)))
            c("}  // namespace")
        if t.kind == "complex":
            self.particle("TypeInfoParts_%sPNode" % T, 3, "", t.sequence_min, 1, t.sequence_id, 0, None, None,
                          "TypeInfoParts_%s" % T if part_refs else None, len(part_refs), ["nullptr"] * 6)
        # The extension base.
        base_ref = "nullptr"
        if t.base is not None:
            if t.kind == "complex":
                B = ctype(t.base)
                n = t.base_id
                c("static void* BaseConstructor%d(QelAllocator* allocator)" % n)
                c("{")
                c("    auto* base = static_cast<%s*>(QelAllocatorAllocate(allocator, sizeof(%s)));" % (B, B))
                c("    return base != nullptr ? %sConstructDefaultInternal_(base, allocator) : nullptr;" % B)
                c("}")
                c("static bool BaseModifier%d(void* parent, void* value)" % n)
                c("{")
                c("    return %sSetBaseNoAttrs_(static_cast<%s*>(parent), static_cast<const %s*>(value)) != nullptr;"
                  % (T, T, B))
                c("}")
                c("static void BaseDestructor%d(void* value, QelAllocator* allocator)" % n)
                c("{")
                c("    %sDestruct(static_cast<%s*>(value));" % (B, B))
                c("    QelAllocatorDeallocate(allocator, value, sizeof(%s));" % B)
                c("}")
                fns = ["BaseConstructor%d" % n, "BaseModifier%d" % n, "nullptr", "BaseDestructor%d" % n, "nullptr",
                       "nullptr"]
            else:
                fns = ["nullptr"] * 6
            self.particle("TypeInfo_%sBase%d" % (T, t.base_id), 4, "", 1, 1, t.base_id, 0, typeinfo_ref(t.base),
                          None, None, 0, fns)
            base_ref = "&TypeInfo_%sBase%d" % (T, t.base_id)
        # Attributes.
        for a in t.attributes:
            self.attr_setter(t, a)
            c("namespace {")
            c("const QelXsdAttrInfo Attr_%s%d = {%s, &%s, %d, %d, %s, %d, AttrXmlSetFn%d_};" % (
                c_ident(a.name), a.id, c_string(a.name), typeinfo_ref(a.type), a.use, 1 if a.default is not None else 0,
                c_string(a.default or ""), a.id, a.id))
            c("}  // namespace")
        attr_list = "nullptr"
        if t.attributes:
            c("namespace {")
            c("const QelXsdAttrInfo* const QelXsdAttrSetInfo_%d[] = {%s};" % (
                t.attrset_id, ", ".join("&Attr_%s%d" % (c_ident(a.name), a.id) for a in t.attributes)))
            c("}  // namespace")
            attr_list = "QelXsdAttrSetInfo_%d" % t.attrset_id
        seq_ref = "&TypeInfoParts_%sPNode" % T if t.kind == "complex" else "nullptr"
        c("const QelXsdTypeInfo TypeInfo_%s = {%s, %s, nullptr, %s, %d, %s, nullptr, nullptr, nullptr, nullptr};" % (
            T, c_string(T), base_ref, seq_ref, len(t.attributes), attr_list))
        c()

    def attr_setter(self, t, a):
        c = self.c
        T = t.name
        A = cap(a.name)
        k = vkind(a.type)
        c("static bool AttrXmlSetFn%d_(void* object, const QelString* text, QelAllocator*)" % a.id)
        c("{")
        c("    auto* obj = static_cast<%s*>(object);" % T)
        # An attribute that cannot be stored fails the document.
        if k == "string":
            c("    return %sSet%sAttributeWithString_(obj, text) != nullptr;" % (T, A))
        elif k == "enum":
            c("    %s value;" % a.type.name)
            c("    %sConvXml2C(&value, text);" % a.type.name)
            c("    return %sSet%sAttribute(obj, value) != nullptr;" % (T, A))
        else:
            ct = ctype(a.type)
            c("    %s value = %s{};" % (ct, ct))
            c("    %s(&value, text);" % SCALAR_CONV[ct])
            c("    return %sSet%sAttribute(obj, value) != nullptr;" % (T, A))
        c("}")

    def choice_tables(self, t):
        c = self.c
        C = t.name
        c("// ---- tables of the alternatives of %s" % C)
        for i, m in t.selected():
            X = cap(m.name)
            k = vkind(m.type)
            if m.repeated:
                body = "%sSet%s%s(p, v) != nullptr" % (C, X, "WithString_" if k == "string" else "")
            elif k == "string":
                body = "%sSet%sWithString_(p, v) != nullptr" % (C, X)
            elif k in ("scalar", "enum"):
                body = "%sSet%s(p, *v) != nullptr" % (C, X)
            else:
                body = "%sSet%s(p, v) != nullptr" % (C, X)
            self.wrappers(m, C, body)
            self.particle(self.elem_record(m), 5, m.tag, m.lo, m.hi, m.id, 1 if m.kind == "any" else 0,
                          typeinfo_ref(m.type), m.short, None, 0, self.fns(m))
        c("const QelXsdParticle* const TypeInfoAlternatives_%s[%d] = {%s};" % (
            C, len(t.alternatives), ", ".join("&" + self.elem_record(a) for a in t.alternatives)))
        c()

    def root_tables(self, root):
        c = self.c
        el, tname, n = root
        t = self.s.types[tname]
        c("static void* CWrapper%d(QelAllocator* allocator)" % n)
        c("{")
        c("    auto* value = static_cast<%s*>(QelAllocatorAllocate(allocator, sizeof(%s)));" % (tname, tname))
        c("    return value != nullptr ? %sConstructDefaultInternal_(value, allocator) : nullptr;" % tname)
        c("}")
        c("static void DWrapper%d(void* value, QelAllocator* allocator)" % n)
        c("{")
        c("    %sDestruct(static_cast<%s*>(value));" % (tname, tname))
        c("    QelAllocatorDeallocate(allocator, value, sizeof(%s));" % tname)
        c("}")
        self.particle("Elem_%s%d" % (c_ident(el), n), 5, el, 1, 1, n, 0, typeinfo_ref(t), None, None, 0,
                      ["CWrapper%d" % n, "nullptr", "nullptr", "DWrapper%d" % n, "nullptr", "nullptr"])
        c("const QelXsdSchema %sSchema_ = {&Elem_%s%d, nullptr};" % (tname, c_ident(el), n))
