#!/usr/bin/env python3
"""Schema code generator: turns one schema description (see README.md)
into a C++ header and source holding the records with presence bits, their
accessors, the node wrappers, Encode and the constant tables that the
QelXsdParser runtime walks.

Usage: xsdgen.py SCHEMA --out-dir DIR [--name BASE] [--import-dir DIR]...
Writes DIR/BASE.h and DIR/BASE.cpp (BASE defaults to the schema's file name
without its extension). Python 3 standard library only.
"""
import argparse
import os
import shlex
import sys

UNBOUNDED = 0x1FFFFFFF

# name -> (C type, TypeInfo record, value kind)
BUILTINS = {
    "string": ("QelString", "TypeInfo_xsstring", "string"),
    "normalizedString": ("QelString", "TypeInfo_xsnormalizedString", "string"),
    "name": ("QelString", "TypeInfo_xsname", "string"),
    "anyURI": ("QelString", "TypeInfo_xsanyURI", "string"),
    "anyType": ("QelString", "TypeInfo_xsanyType", "string"),
    "duration": ("QelString", "TypeInfo_xsduration", "string"),
    "NMTOKEN": ("QelString", "TypeInfo_xsNMTOKEN", "string"),
    "boolean": ("QelBool", "TypeInfo_xsboolean", "scalar"),
    "positiveInteger": ("QelInt", "TypeInfo_xspositiveInteger", "scalar"),
    "integer": ("QelInt", "TypeInfo_xsinteger", "scalar"),
    "int": ("QelInt", "TypeInfo_xsint", "scalar"),
    "long": ("QelInt64", "TypeInfo_xslong", "scalar"),
    "unsignedInt": ("QelUint", "TypeInfo_xsunsignedInt", "scalar"),
    "unsignedByte": ("QelUint", "TypeInfo_xsunsignedByte", "scalar"),
    "unsignedShort": ("QelUint16", "TypeInfo_xsunsignedShort", "scalar"),
    "unsignedLong": ("QelUint64", "TypeInfo_xsunsignedLong", "scalar"),
    "base64Binary": ("QelDataBuffer", "TypeInfo_xsbase64Binary", "buffer"),
}

SCALAR_CONV = {
    "QelInt": "QelIntConvXml2C",
    "QelUint": "QelUintConvXml2C",
    "QelUint16": "QelUint16ConvXml2C",
    "QelInt64": "QelInt64ConvXml2C",
    "QelUint64": "QelUint64ConvXml2C",
    "QelBool": "QelBoolConvXml2C",
}


class SchemaError(Exception):
    pass


def cap(name):
    return name[:1].upper() + name[1:]


def lower_first(name):
    return name[:1].lower() + name[1:]


def c_ident(text):
    out = "".join(ch if ch.isalnum() or ch == "_" else "_" for ch in text)
    return out if out and not out[0].isdigit() else "_" + out


def c_string(text):
    out = ['"']
    for ch in text:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ord(ch) < 0x20 or ord(ch) > 0x7E:
            for b in ch.encode("utf-8"):
                out.append("\\%03o" % b)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def parse_occurs(text, where):
    if ".." in text:
        lo, hi = text.split("..", 1)
    else:
        lo = hi = text
    try:
        lo_v = int(lo)
        hi_v = UNBOUNDED if hi in ("n", "unbounded", "*") else int(hi)
    except ValueError:
        raise SchemaError("%s: bad occurrence bounds %r" % (where, text))
    if lo_v < 0 or hi_v < 1 or hi_v < lo_v:
        raise SchemaError("%s: bad occurrence bounds %r" % (where, text))
    return lo_v, hi_v


# ---------------------------------------------------------------- model
class Type:
    def __init__(self, name, kind, where):
        self.name = name
        self.kind = kind  # builtin, enum, complex, simple, choice
        self.where = where
        self.imported = False


class Builtin(Type):
    def __init__(self, name):
        Type.__init__(self, name, "builtin", "built-in")
        self.ctype, self.typeinfo, self.vkind = BUILTINS[name]


class Enum(Type):
    def __init__(self, name, where, options):
        Type.__init__(self, name, "enum", where)
        self.values = []
        self.restriction_id = options.get("restriction")
        self.list_id = options.get("list")
        self.ctype = name


class Member:
    def __init__(self, kind, name, tag, type_name, lo, hi, short, node_id, where):
        self.kind = kind  # element, any, choice
        self.name = name
        self.tag = tag
        self.type_name = type_name
        self.type = None
        self.lo = lo
        self.hi = hi
        self.short = short
        self.id = node_id
        self.where = where
        self.bit = None

    @property
    def repeated(self):
        return self.hi > 1

    @property
    def optional(self):
        return self.lo == 0


class Attribute:
    def __init__(self, name, type_name, use, default, node_id, where):
        self.name = name
        self.type_name = type_name
        self.type = None
        self.use = use  # 1 required, 3 optional, 4 any
        self.default = default
        self.id = node_id
        self.where = where
        self.bit = None


class Complex(Type):
    def __init__(self, name, kind, where, options):
        Type.__init__(self, name, kind, where)
        self.base_name = options.get("extends")
        self.base = None
        self.sequence_id = options.get("sequence")
        self.attrset_id = options.get("attrset")
        self.base_id = options.get("base")
        self.members = []
        self.attributes = []
        self.ctype = name
        self.presence_bits = 0
        self.attr_bits = 0


class Choice(Type):
    def __init__(self, name, where, options):
        Type.__init__(self, name, "choice", where)
        self.enum_prefix = options.get("enum-prefix", name.upper())
        self.alternatives = []
        self.ctype = name


class Schema:
    def __init__(self):
        self.vocabulary = None
        self.namespace = ""
        self.nsprefix = ""
        self.options = {"elem-name": "keep", "choice-text": "keep"}
        self.types = {}
        self.order = []
        self.root = None  # (element, type name, id)
        self.imports = []  # (header base, Schema)

    def add(self, t):
        if t.name in self.types:
            raise SchemaError("%s: type %s defined twice" % (t.where, t.name))
        self.types[t.name] = t
        self.order.append(t)


def split_options(tokens, where, allowed):
    positional, options = [], {}
    for tok in tokens:
        if "=" in tok and not tok.startswith("="):
            key, value = tok.split("=", 1)
            if key not in allowed:
                raise SchemaError("%s: unknown option %r" % (where, key))
            options[key] = value
        else:
            positional.append(tok)
    return positional, options


def int_option(options, key, where):
    if key not in options:
        return None
    try:
        return int(options[key])
    except ValueError:
        raise SchemaError("%s: %s must be a number" % (where, key))


def parse_schema(path, import_dirs, seen=None):
    seen = seen if seen is not None else {}
    schema = Schema()
    current = None
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    for number, raw in enumerate(lines, 1):
        where = "%s:%d" % (os.path.basename(path), number)
        stripped = raw.strip()
        if not stripped or stripped.startswith("#"):
            continue
        try:
            tokens = shlex.split(stripped, comments=True)
        except ValueError as e:
            raise SchemaError("%s: %s" % (where, e))
        if not tokens:
            continue
        indented = raw[:1].isspace()
        word = tokens[0]
        if not indented:
            current = None
            if word == "vocabulary":
                schema.vocabulary = tokens[1]
            elif word == "namespace":
                schema.namespace = tokens[1]
            elif word == "nsprefix":
                schema.nsprefix = tokens[1]
            elif word == "option":
                for tok in tokens[1:]:
                    key, _, value = tok.partition("=")
                    if key not in schema.options:
                        raise SchemaError("%s: unknown option %r" % (where, key))
                    schema.options[key] = value
            elif word == "import":
                target = tokens[1]
                found = None
                for d in [os.path.dirname(os.path.abspath(path))] + import_dirs:
                    candidate = os.path.join(d, target)
                    if os.path.exists(candidate):
                        found = candidate
                        break
                if found is None:
                    raise SchemaError("%s: cannot find %s" % (where, target))
                key = os.path.abspath(found)
                if key not in seen:
                    seen[key] = parse_schema(found, import_dirs, seen)
                base = os.path.splitext(os.path.basename(found))[0]
                schema.imports.append((base, seen[key]))
            elif word == "root":
                pos, opts = split_options(tokens[1:], where, {"id"})
                if len(pos) != 2:
                    raise SchemaError("%s: root ELEMENT TYPE" % where)
                schema.root = (pos[0], pos[1], int_option(opts, "id", where))
            elif word == "enum":
                pos, opts = split_options(tokens[1:], where, {"restriction", "list"})
                current = Enum(pos[0], where, {k: int(v) for k, v in opts.items()})
                schema.add(current)
            elif word in ("complex", "simple"):
                pos, opts = split_options(tokens[1:], where, {"extends", "sequence", "attrset", "base"})
                for key in ("sequence", "attrset", "base"):
                    if key in opts:
                        opts[key] = int_option(opts, key, where)
                current = Complex(pos[0], word, where, opts)
                if word == "simple" and not current.base_name:
                    raise SchemaError("%s: simple type needs extends=" % where)
                schema.add(current)
            elif word == "group":
                pos, opts = split_options(tokens[1:], where, set())
                if len(pos) != 1:
                    raise SchemaError("%s: group NAME" % where)
                current = Complex(pos[0], "group", where, {})
                schema.add(current)
            elif word == "choice":
                pos, opts = split_options(tokens[1:], where, {"enum-prefix"})
                current = Choice(pos[0], where, opts)
                schema.add(current)
            else:
                raise SchemaError("%s: unknown keyword %r" % (where, word))
            continue
        if current is None:
            raise SchemaError("%s: indented line outside a type" % where)
        if isinstance(current, Enum):
            current.values.extend(tokens)
            continue
        pos, opts = split_options(tokens[1:], where, {"short", "id", "default", "member"})
        node_id = int_option(opts, "id", where)
        if word == "element":
            if len(pos) not in (2, 3):
                raise SchemaError("%s: element TAG TYPE [OCCURS]" % where)
            lo, hi = parse_occurs(pos[2] if len(pos) == 3 else "1", where)
            m = Member("element", opts.get("member", pos[0]), pos[0], pos[1], lo, hi, opts.get("short"), node_id, where)
        elif word == "any":
            if len(pos) not in (1, 2):
                raise SchemaError("%s: any NAME [OCCURS]" % where)
            lo, hi = parse_occurs(pos[1] if len(pos) == 2 else "0..n", where)
            m = Member("any", pos[0], pos[0], "anyType", lo, hi, None, node_id, where)
        elif word == "choice" and isinstance(current, Complex):
            if len(pos) not in (2, 3):
                raise SchemaError("%s: choice MEMBER TYPE [OCCURS]" % where)
            lo, hi = parse_occurs(pos[2] if len(pos) == 3 else "1", where)
            m = Member("choice", pos[0], pos[0], pos[1], lo, hi, None, node_id, where)
        elif word == "group" and isinstance(current, Complex):
            if len(pos) not in (2, 3):
                raise SchemaError("%s: group MEMBER GROUPTYPE [OCCURS]" % where)
            lo, hi = parse_occurs(pos[2] if len(pos) == 3 else "1", where)
            if (lo, hi) != (1, 1):
                raise SchemaError("%s: a group member occurs exactly once" % where)
            m = Member("group", pos[0], "", pos[1], lo, hi, None, node_id, where)
        elif word == "attribute" and isinstance(current, Complex) and current.kind != "group":
            if len(pos) != 3 or pos[2] not in ("required", "optional"):
                raise SchemaError("%s: attribute NAME TYPE required|optional" % where)
            use = 1 if pos[2] == "required" else 3
            current.attributes.append(Attribute(pos[0], pos[1], use, opts.get("default"), node_id, where))
            continue
        elif word == "anyattribute" and isinstance(current, Complex) and current.kind != "group":
            current.attributes.append(Attribute("unparsedAttr", "anyType", 4, None, node_id, where))
            continue
        else:
            raise SchemaError("%s: %r not allowed here" % (where, word))
        if isinstance(current, Choice):
            if m.kind == "choice":
                raise SchemaError("%s: a choice cannot hold a choice" % where)
            current.alternatives.append(m)
        else:
            if current.kind == "simple":
                raise SchemaError("%s: a simple type has attributes only" % where)
            if current.kind == "group" and m.kind != "element":
                raise SchemaError("%s: a group holds elements only" % where)
            current.members.append(m)
    if schema.vocabulary is None:
        raise SchemaError("%s: missing 'vocabulary'" % path)
    return schema


# ---------------------------------------------------------------- resolution
def prepare(schema):
    """Resolves an imported schema (and its own imports) once."""
    if getattr(schema, "prepared", False):
        return
    schema.prepared = True
    for _, imported in schema.imports:
        prepare(imported)
    resolve(schema)
    assign_ids(schema)


def resolve(schema):
    for _, imported in schema.imports:
        prepare(imported)
    known = {}
    for _, imported in schema.imports:
        for t in imported.types.values():
            t.imported = True
            known[t.name] = t
        for _, deeper in imported.imports:
            for t in deeper.types.values():
                t.imported = True
                known.setdefault(t.name, t)
    known.update(schema.types)

    def lookup(name, where):
        if name in BUILTINS:
            return Builtin(name)
        if name not in known:
            raise SchemaError("%s: unknown type %s" % (where, name))
        return known[name]

    for t in schema.order:
        if isinstance(t, Enum):
            if not t.values:
                raise SchemaError("%s: enumeration without values" % t.where)
        if isinstance(t, Complex):
            if t.base_name:
                t.base = lookup(t.base_name, t.where)
                if isinstance(t.base, Complex) and t.base.kind == "group":
                    raise SchemaError("%s: %s extends a group" % (t.where, t.name))
                if t.kind == "complex" and not isinstance(t.base, Complex):
                    raise SchemaError("%s: complex %s extends a non-complex type" % (t.where, t.name))
                if t.kind == "simple" and not isinstance(t.base, (Builtin, Enum)):
                    raise SchemaError("%s: simple %s must extend a simple type" % (t.where, t.name))
            for m in t.members:
                m.type = lookup(m.type_name, m.where)
                if m.kind == "choice" and not isinstance(m.type, Choice):
                    raise SchemaError("%s: %s is not a choice" % (m.where, m.type_name))
                if m.kind == "element" and isinstance(m.type, Choice):
                    raise SchemaError("%s: use 'choice' for choice members" % m.where)
                is_group = isinstance(m.type, Complex) and m.type.kind == "group"
                if m.kind == "group" and not is_group:
                    raise SchemaError("%s: %s is not a group" % (m.where, m.type_name))
                if m.kind != "group" and is_group:
                    raise SchemaError("%s: use 'group' for group members" % m.where)
            if t.kind == "group" and not t.members:
                raise SchemaError("%s: group without elements" % t.where)
            names = set()
            for m in t.members:
                if m.name in names:
                    raise SchemaError("%s: member %s twice" % (m.where, m.name))
                names.add(m.name)
            bit = 0
            for m in t.members:
                if m.optional:
                    m.bit = bit
                    bit += 1
            t.presence_bits = bit
            bit = 0
            for a in t.attributes:
                a.type = lookup(a.type_name, a.where)
                if not isinstance(a.type, (Builtin, Enum)):
                    raise SchemaError("%s: attribute of complex type" % a.where)
                if a.use != 1:
                    a.bit = bit
                    bit += 1
            t.attr_bits = bit
            if bit > 32 or t.presence_bits > 32:
                raise SchemaError("%s: more than 32 presence bits" % t.where)
        if isinstance(t, Choice):
            for m in t.alternatives:
                m.type = lookup(m.type_name, m.where)
                if isinstance(m.type, Choice):
                    raise SchemaError("%s: choice alternative of choice type" % m.where)
                if isinstance(m.type, Complex) and m.type.kind == "group":
                    raise SchemaError("%s: a group is held by a complex type, not by a choice" % m.where)
    if schema.root is not None:
        rt = lookup(schema.root[1], "root")
        if not isinstance(rt, Complex) or rt.kind == "group":
            raise SchemaError("root type must be complex")
    # Extension chains must end.
    for t in schema.order:
        seen = set()
        b = t
        while isinstance(b, Complex) and b.base is not None:
            if b.name in seen:
                raise SchemaError("%s: extension cycle" % t.where)
            seen.add(b.name)
            b = b.base


def assign_ids(schema):
    used = set()

    def note(v):
        if v is not None:
            if v in used:
                raise SchemaError("node id %d used twice" % v)
            used.add(v)

    for t in schema.order:
        if isinstance(t, Enum):
            note(t.restriction_id)
            note(t.list_id)
        if isinstance(t, Complex):
            note(t.sequence_id)
            note(t.attrset_id)
            note(t.base_id)
            for m in t.members:
                note(m.id)
            for a in t.attributes:
                note(a.id)
        if isinstance(t, Choice):
            for m in t.alternatives:
                note(m.id)
    if schema.root is not None:
        note(schema.root[2])
    counter = [1]

    def fresh():
        while counter[0] in used:
            counter[0] += 1
        used.add(counter[0])
        return counter[0]

    for t in schema.order:
        if isinstance(t, Enum):
            t.restriction_id = t.restriction_id if t.restriction_id is not None else fresh()
            t.list_id = t.list_id if t.list_id is not None else fresh()
        if isinstance(t, Complex):
            if t.sequence_id is None:
                t.sequence_id = fresh()
            if t.attrset_id is None:
                t.attrset_id = fresh()
            if t.base_id is None:
                t.base_id = fresh()
            for m in t.members:
                if m.id is None:
                    m.id = fresh()
            for a in t.attributes:
                if a.id is None:
                    a.id = fresh()
        if isinstance(t, Choice):
            for m in t.alternatives:
                if m.id is None:
                    m.id = fresh()
    if schema.root is not None and schema.root[2] is None:
        schema.root = (schema.root[0], schema.root[1], fresh())


# ---------------------------------------------------------------- value kinds
def vkind(t):
    """string, scalar, enum, buffer, record, choice"""
    if isinstance(t, Builtin):
        return t.vkind
    if isinstance(t, Enum):
        return "enum"
    if isinstance(t, Choice):
        return "choice"
    return "record"


def ctype(t):
    return t.ctype


def vector_type(t):
    return "QelVector_" + ctype(t)


def typeinfo_ref(t):
    if isinstance(t, Builtin):
        return t.typeinfo
    return "TypeInfo_" + t.name


def default_construct(t, ptr, alloc):
    k = vkind(t)
    if k == "string":
        return "QelStringConstructDefault(%s, %s)" % (ptr, alloc)
    if k == "buffer":
        return "QelDataBufferConstruct(%s, 0, %s)" % (ptr, alloc)
    if k == "scalar":
        return "(*(%s) = %s{})" % (ptr, ctype(t))
    if k == "enum":
        return "%sConstructDefaultInternal_(%s)" % (t.name, ptr)
    return "%sConstructDefaultInternal_(%s, %s)" % (t.name, ptr, alloc)


def _copy_op(t, op, dst, src):
    """`op` ("ConstructCopy" or "Assign") of dst from src: an expression true on success."""
    k = vkind(t)
    if k in ("scalar", "enum"):
        return "(*(%s) = *(%s), true)" % (dst, src)
    owner = {"string": "QelString", "buffer": "QelDataBuffer"}.get(k, t.name)
    return "(%s%s(%s, %s) != nullptr)" % (owner, op, dst, src)


def copy_construct(t, dst, src):
    return _copy_op(t, "ConstructCopy", dst, src)


def assign(t, dst, src):
    return _copy_op(t, "Assign", dst, src)


def destruct(t, ptr):
    k = vkind(t)
    if k == "string":
        return "QelStringDestruct(%s)" % ptr
    if k == "buffer":
        return "QelDataBufferDestruct(%s)" % ptr
    if k in ("scalar", "enum"):
        return "(void)(%s)" % ptr
    return "%sDestruct(%s)" % (t.name, ptr)


def encode_call(t, ptr, tag, compact, out, raw=False):
    k = vkind(t)
    if raw:
        return "QelXmlRawStringEncode(%s, %s, \"\", \"\", %s, %s)" % (ptr, tag, compact, out)
    if k == "string":
        return "QelStringEncode(%s, %s, \"\", \"\", %s, %s)" % (ptr, tag, compact, out)
    if k == "buffer":
        return "QelDataBufferEncode(%s, %s, \"\", \"\", %s, %s)" % (ptr, tag, compact, out)
    if k == "scalar":
        return "%sEncode(%s, %s, \"\", \"\", %s, %s)" % (ctype(t), ptr, tag, compact, out)
    return "%sEncode(%s, %s, \"\", \"\", %s, %s)" % (t.name, ptr, tag, compact, out)


def vector_elem_name(t):
    return ctype(t)


# ---------------------------------------------------------------- emitter
class Out:
    def __init__(self):
        self.lines = []

    def __call__(self, text=""):
        self.lines.extend(text.split("\n") if text else [""])

    def text(self):
        return "\n".join(self.lines) + "\n"


def base_chain(t):
    chain = []
    b = t.base if isinstance(t, Complex) and t.kind == "complex" else None
    while b is not None:
        chain.append(b)
        b = b.base if isinstance(b, Complex) and b.kind == "complex" else None
    return chain


def all_attributes(t):
    """Attributes of the type and of its complex bases, base first."""
    attrs = []
    for b in reversed(base_chain(t)):
        attrs.extend((b, a) for a in b.attributes)
    attrs.extend((t, a) for a in t.attributes)
    return attrs


def required_members(t):
    return [m for m in t.members if not m.optional and m.kind != "choice"]


def member_param(m):
    """Parameter declaration for a required member in Construct."""
    k = vkind(m.type)
    if m.repeated:
        return "const %s* %s" % (vector_type(m.type), m.name)
    if k == "string":
        return "const char* %s" % m.name
    if k in ("scalar", "enum"):
        return "%s %s" % (ctype(m.type), m.name)
    return "const %s* %s" % (ctype(m.type), m.name)


def attr_param(a):
    k = vkind(a.type)
    if k == "string":
        return "const char* %s" % c_ident(a.name)
    return "%s %s" % (ctype(a.type), c_ident(a.name))


class Generator:
    def __init__(self, schema, base_name):
        self.s = schema
        self.base_name = base_name
        self.h = Out()
        self.c = Out()
        self.vector_types = []  # generated types that need a vector instance

    # ------------------------------------------------------------ helpers
    def elem_record(self, m):
        tag = lower_first(m.tag) if self.s.options["elem-name"] == "lower-first" else m.tag
        return "Elem_%s%d" % (c_ident(tag), m.id)

    def alt_text(self, m):
        return lower_first(m.tag) if self.s.options["choice-text"] == "lower-first" else m.tag

    def need_vector(self, t):
        k = vkind(t)
        if k in ("record", "choice", "enum") and not t.imported and t.name not in self.vector_types:
            self.vector_types.append(t.name)
        # Vectors of built-in values come from the runtime: QelUintVector.h,
        # QelScalarVectors.h, QelStringVector.h and QelDataBufferVector.h.

    # ------------------------------------------------------------ header
    def emit(self):
        s = self.s
        # Every record, choice and enumeration gets its vector instance here,
        # in its own vocabulary, so that schemas importing it can hold
        # repeated members of it without defining the instance twice.
        for t in s.order:
            if isinstance(t, (Complex, Choice, Enum)):
                self.vector_types.append(t.name)
        for t in s.order:
            if isinstance(t, Complex):
                for m in t.members:
                    if m.repeated:
                        self.need_vector(m.type)
            if isinstance(t, Choice):
                for m in t.alternatives:
                    if m.repeated:
                        self.need_vector(m.type)
        h = self.h
        guard = "QEL_GENERATED_%s_H" % c_ident(self.base_name).upper()
        h("// Generated by Tools/XsdGen/xsdgen.py from the %s schema. Do not edit." % s.vocabulary)
        h("#ifndef %s" % guard)
        h("#define %s" % guard)
        h("#include \"SDK/Qel/Os/QelDataBuffer.h\"")
        h("#include \"SDK/Qel/Xml/QelDataBufferVector.h\"")
        h("#include \"SDK/Qel/Utils/QelScalarVectors.h\"")
        h("#include \"SDK/Qel/Utils/QelString.h\"")
        h("#include \"SDK/Qel/Utils/QelStringVector.h\"")
        h("#include \"SDK/Qel/Utils/QelUintVector.h\"")
        h("#include \"SDK/Qel/Utils/QelVector.h\"")
        h("#include \"SDK/Qel/Xml/QelXmlWriter.h\"")
        h("#include \"SDK/Qel/Xml/QelXsdParser.h\"")
        for base, _ in s.imports:
            h("#include \"%s.h\"" % base)
        h()
        h("#define %s_NAMESPACE %s" % (c_ident(s.vocabulary).upper(), c_string(s.namespace)))
        h("#define %s_NSPREFIX %s" % (c_ident(s.vocabulary).upper(), c_string(s.nsprefix)))
        h()
        # Forward declarations so that records may refer to each other.
        for t in s.order:
            if isinstance(t, (Complex, Choice)):
                h("struct %s;" % t.name)
        h()
        for t in self.ordered_for_layout():
            if isinstance(t, Enum):
                self.enum_decl(t)
            elif isinstance(t, Choice):
                self.choice_decl(t)
            else:
                self.complex_decl(t)
        h("#endif")

    def ordered_for_layout(self):
        """Types in an order where every embedded type comes first."""
        s = self.s
        done, order = set(), []

        def deps(t):
            out = []
            if isinstance(t, Complex):
                if t.base is not None:
                    out.append(t.base)
                for m in t.members:
                    out.append(m.type)
            if isinstance(t, Choice):
                for m in t.alternatives:
                    out.append(m.type)
            return [d for d in out if d.name in s.types and not isinstance(d, Builtin)]

        visiting = set()

        def visit(t):
            if t.name in done:
                return
            if t.name in visiting:
                raise SchemaError("%s: %s embeds itself; recursive types are not supported" % (t.where, t.name))
            visiting.add(t.name)
            for d in deps(t):
                visit(d)
            visiting.discard(t.name)
            done.add(t.name)
            order.append(t)

        for t in s.order:
            visit(t)
        return order

    def vector_decl(self, t):
        if t.name in self.vector_types:
            self.h("QEL_VECTOR_DECLARE(%s)" % t.name)
            self.h()

    # ------------------------------------------------------------ enums
    def enum_decl(self, t):
        h = self.h
        E = t.name
        h("// Enumeration %s: the position of the value in the list below; -1 is" % E)
        h("// \"unknown\" (a text that matched no value, or a value never read).")
        h("typedef QelInt %s;" % E)
        h("enum")
        h("{")
        h("    %s_UNKNOWN = -1," % E.upper())
        for i, v in enumerate(t.values):
            h("    %s_%s = %d," % (E.upper(), c_ident(v), i))
        h("};")
        h("extern const QelXsdTypeInfo TypeInfo_%s;" % E)
        h("%s* %sConstructDefaultInternal_(%s* value);" % (E, E, E))
        h("%s* %sConstructCopy(%s* value, const %s* other);" % (E, E, E, E))
        h("%s* %sAssign(%s* value, const %s* other);" % (E, E, E, E))
        h("void %sDestruct(%s* value);" % (E, E))
        h("bool %sEqual(const %s* a, const %s* b);" % (E, E, E))
        h("bool %sLess(const %s* a, const %s* b);" % (E, E, E))
        h("void %sConvXml2C(%s* value, const QelString* text);" % (E, E))
        h("const char* %sToCStr(%s value);" % (E, E))
        h("QelString* QelXsdParserPrintToString_%s(const %s* value, QelString* out);" % (E, E))
        h("bool %sValidateXml(const QelXsdRestriction* restriction, const void* value);" % E)
        h("bool %sValidateBinary(const QelXsdRestriction* restriction, const void* value);" % E)
        h("bool %sEncode(const %s* value, const char* name, const char* prefix, const char* ns, bool shortNames, "
          "QelString* out);" % (E, E))
        h()
        self.vector_decl(t)
        self.enum_def(t)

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
        c("static void %sConvert_(void* value, const QelString* text, QelAllocator*)" % E)
        c("{")
        c("    %sConvXml2C(static_cast<%s*>(value), text);" % (E, E))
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

    def choice_decl(self, t):
        h = self.h
        C = t.name
        h("// Choice %s: selector 0 = nothing, else the 1-based alternative." % C)
        h("struct %s" % C)
        h("{")
        h("    QelInt selector;")
        h("    union")
        h("    {")
        for m in t.alternatives:
            h("        %s %s;" % (self.alt_storage(m), c_ident(m.name)))
        h("    } value;")
        h("    QelAllocator* allocator;")
        h("};")
        h("enum")
        h("{")
        for i, m in enumerate(t.alternatives, 1):
            h("    %s_%s = %d," % (t.enum_prefix, c_ident(m.tag), i))
        h("};")
        h("%s* %sConstructDefaultInternal_(%s* choice, QelAllocator* allocator);" % (C, C, C))
        h("%s* %sConstructCopy(%s* choice, const %s* other);" % (C, C, C, C))
        h("%s* %sAssign(%s* choice, const %s* other);" % (C, C, C, C))
        h("void %sDestruct(%s* choice);" % (C, C))
        h("bool %sEqual(const %s* a, const %s* b);" % (C, C, C))
        h("bool %sLess(const %s* a, const %s* b);" % (C, C, C))
        h("QelInt %sGetSelector(const %s* choice);" % (C, C))
        h("const char* %sEnumsToCStr(QelInt selector);" % C)
        h("bool %sEncode(const %s* choice, const char* name, const char* prefix, const char* ns, bool shortNames, "
          "QelString* out);" % (C, C))
        h("// The alternatives' table nodes, shared by every choice node of this type.")
        h("extern const QelXsdParticle* const TypeInfoAlternatives_%s[%d];" % (C, len(t.alternatives)))
        for m in t.alternatives:
            self.choice_alt_decl(t, m)
        h()
        self.vector_decl(t)
        self.choice_def(t)

    def choice_alt_decl(self, t, m):
        h = self.h
        C = t.name
        X = cap(m.name)
        k = vkind(m.type)
        st = self.alt_storage(m)
        if m.repeated:
            h("%s* %sGet%s(%s* choice);" % (st, C, X, C))
            h("const %s* %sGet%sConst(const %s* choice);" % (st, C, X, C))
            h("%s* %sGet%sWithVector_(%s* choice);" % (st, C, X, C))
            setter = "WithString_" if k == "string" else ""
            h("%s* %sSet%s%s(%s* choice, const %s* value);" % (st, C, X, setter, C, st))
            h("%s* %sConstruct%s%s(%s* choice, const %s* value, QelAllocator* allocator);" % (C, C, X, setter, C, st))
        elif k == "string":
            h("const char* %sGet%s(const %s* choice);" % (C, X, C))
            h("QelString* %sGet%sWithString_(%s* choice);" % (C, X, C))
            h("const char* %sSet%s(%s* choice, const char* value);" % (C, X, C))
            h("QelString* %sSet%sWithString_(%s* choice, const QelString* value);" % (C, X, C))
            h("%s* %sConstruct%s(%s* choice, const char* value, QelAllocator* allocator);" % (C, C, X, C))
            h("%s* %sConstruct%sWithString_(%s* choice, const QelString* value, QelAllocator* allocator);"
              % (C, C, X, C))
        elif k in ("scalar", "enum"):
            h("%s* %sGet%s(%s* choice);" % (st, C, X, C))
            h("%s* %sSet%s(%s* choice, %s value);" % (st, C, X, C, st))
            h("%s* %sConstruct%s(%s* choice, %s value, QelAllocator* allocator);" % (C, C, X, C, st))
        else:
            h("%s* %sGet%s(%s* choice);" % (st, C, X, C))
            h("%s* %sSet%s(%s* choice, const %s* value);" % (st, C, X, C, st))
            h("%s* %sConstruct%s(%s* choice, const %s* value, QelAllocator* allocator);" % (C, C, X, C, st))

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
        for i, m in enumerate(t.alternatives, 1):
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
        for i, m in enumerate(t.alternatives, 1):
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
        for i, m in enumerate(t.alternatives, 1):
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
        for i, m in enumerate(t.alternatives, 1):
            c("    case %d: return %s;" % (i, c_string("%s_%s" % (t.enum_prefix, self.alt_text(m)))))
        c("    default: return \"Unknown enum\";")
        c("    }")
        c("}")
        c("bool %sEncode(const %s* choice, const char*, const char*, const char*, bool shortNames, QelString* out)"
          % (C, C))
        c("{")
        c("    switch (choice->selector) {")
        for i, m in enumerate(t.alternatives, 1):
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
                c("    case %d:" % i)
                c("        for (const %s* item = choice->value.%s.begin; item != choice->value.%s.end; ++item)"
                  % (ctype(m.type), f, f))
                c("            %s;" % encode_call(m.type, "item", tag, "shortNames", "out"))
                c("        return true;")
            else:
                c("    case %d: return %s;" % (i, encode_call(m.type, "&choice->value.%s" % f, tag, "shortNames",
                                                             "out")))
        c("    default: return true;")
        c("    }")
        c("}")
        for i, m in enumerate(t.alternatives, 1):
            self.choice_alt_def(t, m, i)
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
    def attrset_name(self, t):
        return "QelXsdAttrSet%s" % t.name

    def complex_decl(self, t):
        h = self.h
        T = t.name
        simple = t.kind == "simple"
        if t.attributes:
            h("struct %s" % self.attrset_name(t))
            h("{")
            for a in t.attributes:
                h("    %s %s;" % (ctype(a.type), c_ident(a.name)))
            if t.attr_bits:
                h("    QelUint presence;  // one bit per optional attribute, in order")
            h("};")
        h("struct %s" % T)
        h("{")
        if t.base is not None:
            h("    %s base;" % ctype(t.base))
        for m in t.members:
            if m.repeated:
                h("    %s %s;" % (vector_type(m.type), c_ident(m.name)))
            else:
                h("    %s %s;" % (ctype(m.type), c_ident(m.name)))
        if t.presence_bits:
            h("    QelUint presence;  // one bit per optional or repeated member, in order")
        if t.attributes:
            h("    %s attributes;" % self.attrset_name(t))
        h("    QelAllocator* allocator;")
        h("};")
        h("extern const QelXsdTypeInfo TypeInfo_%s;" % T)
        params = self.construct_params(t)
        if not self.string_form_only(t):
            h("%s* %sConstruct(%s);" % (T, T, ", ".join(["%s* obj" % T] + params + ["QelAllocator* allocator"])))
        if self.has_required_string(t):
            h("%s* %sConstructWithString_(%s);" % (
                T, T, ", ".join(["%s* obj" % T] + self.construct_params(t, with_string=True) +
                                ["QelAllocator* allocator"])))
        h("%s* %sConstructDefaultInternal_(%s* obj, QelAllocator* allocator);" % (T, T, T))
        h("%s* %sConstructCopy(%s* obj, const %s* other);" % (T, T, T, T))
        h("%s* %sAssign(%s* obj, const %s* other);" % (T, T, T, T))
        h("%s* %sAssignNoAttrs_(%s* obj, const %s* other);" % (T, T, T, T))
        h("void %sDestruct(%s* obj);" % (T, T))
        h("bool %sEqual(const %s* a, const %s* b);" % (T, T, T))
        h("bool %sLess(const %s* a, const %s* b);" % (T, T, T))
        h("bool %sEncode(const %s* obj, const char* name, const char* prefix, const char* ns, bool shortNames, "
          "QelString* out);" % (T, T))
        h("bool %sEncodeAttributes_(const %s* obj, QelString* out);" % (T, T))
        if t.attributes:
            S = self.attrset_name(t)
            h("%s* %sConstructDefaultInternal_(%s* set, QelAllocator* allocator);" % (S, S, S))
            h("%s* %sConstructCopy(%s* set, const %s* other);" % (S, S, S, S))
            h("%s* %sAssign(%s* set, const %s* other);" % (S, S, S, S))
            h("void %sDestruct(%s* set);" % (S, S))
        if t.base is not None:
            B = ctype(t.base)
            if simple:
                if vkind(t.base) == "string":
                    h("const char* %sGetBase_(const %s* obj);" % (T, T))
                    h("QelString* %sGetBase_WithString_(%s* obj);" % (T, T))
                    h("const char* %sSetBase_(%s* obj, const char* value);" % (T, T))
                    h("QelString* %sSetBase_WithString_(%s* obj, const QelString* value);" % (T, T))
                    h("QelString* %sSetBaseNoAttrs_(%s* obj, const QelString* value);" % (T, T))
                else:
                    h("%s* %sGetBase_(%s* obj);" % (B, T, T))
                    h("%s* %sSetBase_(%s* obj, %s value);" % (B, T, T, B))
                    h("%s* %sSetBaseNoAttrs_(%s* obj, const %s* value);" % (B, T, T, B))
            else:
                h("%s* %sGetBase_(%s* obj);" % (B, T, T))
                h("%s* %sSetBase_(%s* obj, const %s* base);" % (B, T, T, B))
                h("%s* %sSetBaseNoAttrs_(%s* obj, const %s* base);" % (B, T, T, B))
        for m in t.members:
            self.member_decl(t, m)
        for owner, a in all_attributes(t):
            self.attr_decl(t, a)
        if self.s.root is not None and self.s.root[1] == T:
            h("extern const QelXsdSchema %sSchema_;" % T)
            h("const QelXsdSchema* %sGetSchema();" % T)
            h("%s* %sCreateFromXml(const char* text, QelAllocator* allocator);" % (T, T))
            h("%s* %sCreateFromXmlWithLength(const char* text, size_t length, QelAllocator* allocator);" % (T, T))
            h("void %sDestroy(%s* root);" % (T, T))
            h("bool %sEncodeRoot(const %s* root, bool withNamespace, bool shortNames, QelString* out);" % (T, T))
        h()
        self.vector_decl(t)
        self.complex_def(t)

    def string_form_only(self, t):
        """A group record that takes strings is built by ConstructWithString_ only."""
        return t.kind == "group" and self.has_required_string(t)

    def has_required_string(self, t):
        chain = list(reversed(base_chain(t))) + [t]
        for x in chain:
            for m in required_members(x):
                if vkind(m.type) == "string" and not m.repeated:
                    return True
        for _, a in all_attributes(t):
            if a.use == 1 and vkind(a.type) == "string":
                return True
        if t.kind == "simple" and vkind(t.base) == "string":
            return True
        return False

    def construct_params(self, t, with_string=False):
        params = []
        chain = list(reversed(base_chain(t))) + [t]
        if t.kind == "simple":
            if vkind(t.base) == "string":
                params.append("const QelString* base" if with_string else "const char* base")
            else:
                params.append("%s base" % ctype(t.base))
        for x in chain:
            for m in required_members(x):
                p = member_param(m)
                if with_string and vkind(m.type) == "string" and not m.repeated:
                    p = "const QelString* %s" % m.name
                params.append(p)
        for _, a in all_attributes(t):
            if a.use == 1:
                p = attr_param(a)
                if with_string and vkind(a.type) == "string":
                    p = "const QelString* %s" % c_ident(a.name)
                params.append(p)
        # Parameter names may repeat along a chain; number the repeats.
        seen, out = {}, []
        for p in params:
            name = p.split()[-1].lstrip("*")
            if name in seen:
                seen[name] += 1
                p = p[: len(p) - len(name)] + "%s%d" % (name, seen[name])
            else:
                seen[name] = 0
            out.append(p)
        return out

    def member_decl(self, t, m):
        h = self.h
        T = t.name
        M = cap(m.name)
        k = vkind(m.type)
        if m.repeated:
            V = vector_type(m.type)
            h("%s* %sGet%s(%s* obj);" % (V, T, M, T))
            h("const %s* %sGet%sConst(const %s* obj);" % (V, T, M, T))
            h("%s* %sGet%sWithVector_(%s* obj);" % (V, T, M, T))
            if k == "string":
                h("%s* %sSet%sWithString_(%s* obj, const %s* value);" % (V, T, M, T, V))
            else:
                h("%s* %sSet%s(%s* obj, const %s* value);" % (V, T, M, T, V))
        elif k == "string":
            h("const char* %sGet%s(const %s* obj);" % (T, M, T))
            h("QelString* %sGet%sWithString_(%s* obj);" % (T, M, T))
            h("const char* %sSet%s(%s* obj, const char* value);" % (T, M, T))
            h("QelString* %sSet%sWithString_(%s* obj, const QelString* value);" % (T, M, T))
        elif k in ("scalar", "enum"):
            h("%s* %sGet%s(%s* obj);" % (ctype(m.type), T, M, T))
            h("%s* %sSet%s(%s* obj, %s value);" % (ctype(m.type), T, M, T, ctype(m.type)))
        else:
            h("%s* %sGet%s(%s* obj);" % (ctype(m.type), T, M, T))
            h("%s* %sSet%s(%s* obj, const %s* value);" % (ctype(m.type), T, M, T, ctype(m.type)))
        if m.kind == "choice" and not m.repeated:
            for alt in self.forwarded_alts(t, m):
                self.forward_alt_decl(t, m, alt)

    def forwarded_alts(self, t, m):
        """Alternatives of a single choice member whose accessors the record
        repeats; a name the record already uses for a member is skipped."""
        own = set(cap(x.name) for x in t.members)
        chosen, seen = [], set()
        for x in t.members:
            if x.kind == "choice" and not x.repeated:
                for alt in x.type.alternatives:
                    name = cap(alt.name)
                    if name in own or name in seen:
                        continue
                    seen.add(name)
                    if x is m:
                        chosen.append(alt)
        return chosen

    def forward_alt_decl(self, t, m, alt):
        h = self.h
        T = t.name
        X = cap(alt.name)
        k = vkind(alt.type)
        st = self.alt_storage(alt)
        if alt.repeated:
            h("%s* %sGet%s(%s* obj);" % (st, T, X, T))
            setter = "WithString_" if k == "string" else ""
            h("%s* %sSet%s%s(%s* obj, const %s* value);" % (st, T, X, setter, T, st))
        elif k == "string":
            h("const char* %sGet%s(const %s* obj);" % (T, X, T))
            h("const char* %sSet%s(%s* obj, const char* value);" % (T, X, T))
        elif k in ("scalar", "enum"):
            h("%s* %sGet%s(%s* obj);" % (st, T, X, T))
            h("%s* %sSet%s(%s* obj, %s value);" % (st, T, X, T, st))
        else:
            h("%s* %sGet%s(%s* obj);" % (st, T, X, T))
            h("%s* %sSet%s(%s* obj, const %s* value);" % (st, T, X, T, st))

    def attr_decl(self, t, a):
        h = self.h
        T = t.name
        A = cap(a.name)
        k = vkind(a.type)
        if k == "string":
            h("const char* %sGet%sAttribute(const %s* obj);" % (T, A, T))
            h("QelString* %sGet%sAttributeWithString_(%s* obj);" % (T, A, T))
            h("const char* %sSet%sAttribute(%s* obj, const char* value);" % (T, A, T))
            h("QelString* %sSet%sAttributeWithString_(%s* obj, const QelString* value);" % (T, A, T))
        else:
            h("%s* %sGet%sAttribute(%s* obj);" % (ctype(a.type), T, A, T))
            h("%s* %sSet%sAttribute(%s* obj, %s value);" % (ctype(a.type), T, A, T, ctype(a.type)))

    # -------- definitions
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
            f = "&obj->%s" % c_ident(m.name)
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
                for m in required_members(x):
                    n = pnames[index]
                    index += 1
                    f = "&obj->%s%s" % (path, c_ident(m.name))
                    k = vkind(m.type)
                    if m.repeated:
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
            f = "&obj->%s" % c_ident(m.name)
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
            f = c_ident(m.name)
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
        if self.s.root is not None and self.s.root[1] == T:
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

    def encode_attr_stmt(self, t, owner, a):
        path = self.path_to(t, owner)
        f = "obj->%sattributes.%s" % (path, c_ident(a.name))
        k = vkind(a.type)
        if k == "string":
            call = "QelXsdParserEncodeAttr_QelString(%s, &%s, out)" % (c_string(a.name), f)
        elif k == "enum":
            call = "QelXsdParserEncodeAttr_Text(%s, %sToCStr(%s), out)" % (c_string(a.name), a.type.name, f)
            call = "(%s < 0 || %s)" % (f, call)
        else:
            call = "QelXsdParserEncodeAttr_%s(%s, %s, out)" % (ctype(a.type), c_string(a.name), f)
        if a.use == 1:
            return "if (!%s) return false;" % call
        return "if ((obj->%sattributes.presence & (1u << %d)) != 0 && !%s) return false;" % (path, a.bit, call)

    def encode_def(self, t):
        c = self.c
        T = t.name
        c("bool %sEncodeAttributes_(const %s* obj, QelString* out)" % (T, T))
        c("{")
        for owner, a in all_attributes(t):
            c("    %s" % self.encode_attr_stmt(t, owner, a))
        c("    (void)obj;")
        c("    (void)out;")
        c("    return true;")
        c("}")
        c("bool %sEncode(const %s* obj, const char* name, const char* prefix, const char* ns, bool shortNames, "
          "QelString* out)" % (T, T))
        c("{")
        c("    const bool tagged = name != nullptr && *name != '\\0';")
        c("    (void)shortNames;")
        c("    if (tagged && !(QelXsdParserEncodeOpenTagUnclosed(name, prefix, ns, out) && %sEncodeAttributes_(obj, out) "
          "&& QelStringAppendChar(out, '>') != nullptr))" % T)
        c("        return false;")
        if t.kind == "simple":
            base = t.base
            if vkind(base) == "string":
                c("    if (!QelXsdParserPrintEscaped_(QelStringGetCStr(&obj->base), QelStringGetLength(&obj->base), out))")
                c("        return false;")
            else:
                c("    if (!%s) return false;" % encode_call(base, "&obj->base", "\"\"", "shortNames", "out"))
        elif t.base is not None:
            c("    if (!%sEncode(&obj->base, \"\", \"\", \"\", shortNames, out)) return false;" % ctype(t.base))
        for m in t.members:
            f = c_ident(m.name)
            tag = self.tag_expr(m)
            guard = "if (%s) " % self.present(m) if m.optional else ""
            if m.kind == "any":
                if m.repeated:
                    c("    %sQelXmlRawStringVectorEncode(&obj->%s, \"\", \"\", \"\", shortNames, out);" % (guard, f))
                else:
                    c("    %sif (!QelXmlRawStringEncode(&obj->%s, \"\", \"\", \"\", shortNames, out)) return false;"
                      % (guard, f))
            elif m.kind == "group":
                # The group's elements are written in place, without a tag of its own.
                c("    if (!%sEncode(&obj->%s, \"\", \"\", \"\", shortNames, out)) return false;" % (m.type.name, f))
            elif m.kind == "choice":
                if m.repeated:
                    c("    %sfor (const %s* item = obj->%s.begin; item != obj->%s.end; ++item)" % (guard, ctype(m.type),
                                                                                               f, f))
                    c("        %sEncode(item, \"\", \"\", \"\", shortNames, out);" % m.type.name)
                else:
                    c("    %sif (!%sEncode(&obj->%s, \"\", \"\", \"\", shortNames, out)) return false;"
                      % (guard, m.type.name, f))
            elif m.repeated:
                c("    %sfor (const %s* item = obj->%s.begin; item != obj->%s.end; ++item)" % (guard, ctype(m.type), f, f))
                c("        %s;" % encode_call(m.type, "item", tag, "shortNames", "out"))
            else:
                c("    %sif (!%s) return false;" % (guard, encode_call(m.type, "&obj->%s" % f, tag, "shortNames", "out")))
        c("    if (tagged && !QelXsdParserEncodeCloseTag(name, ns != nullptr && *ns ? prefix : \"\", out)) return false;")
        c("    return true;")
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
        f = c_ident(m.name)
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
        f = c_ident(m.name)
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

    def root_def(self, t):
        c = self.c
        T = t.name
        v = c_ident(self.s.vocabulary).upper()
        c("const QelXsdSchema* %sGetSchema() { return &%sSchema_; }" % (T, T))
        c("%s* %sCreateFromXml(const char* text, QelAllocator* allocator)" % (T, T))
        c("{")
        c("    if (text == nullptr || allocator == nullptr) return nullptr;")
        c("    return static_cast<%s*>(QelXmlRootCreateFromXml_(text, &%sSchema_, allocator));" % (T, T))
        c("}")
        c("%s* %sCreateFromXmlWithLength(const char* text, size_t length, QelAllocator* allocator)" % (T, T))
        c("{")
        c("    if (text == nullptr || allocator == nullptr) return nullptr;")
        c("    return static_cast<%s*>(QelXmlRootCreateFromXmlWithLength_(text, length, &%sSchema_, allocator));" % (T, T))
        c("}")
        c("void %sDestroy(%s* root)" % (T, T))
        c("{")
        c("    if (root == nullptr) return;")
        c("    QelAllocator* allocator = root->allocator;")
        c("    %sDestruct(root);" % T)
        c("    QelAllocatorDeallocate(allocator, root, sizeof *root);")
        c("}")
        c("bool %sEncodeRoot(const %s* root, bool withNamespace, bool shortNames, QelString* out)" % (T, T))
        c("{")
        c("    return %sEncode(root, %s, withNamespace ? %s_NSPREFIX : \"\", withNamespace ? %s_NAMESPACE : \"\", "
          "shortNames, out);" % (T, c_string(self.s.root[0]), v, v))
        c("}")

    # ------------------------------------------------------------ tables
    def tables(self):
        """Wrappers and schema tables, appended to the source."""
        s = self.s
        c = self.c
        c("// ================================================================ schema tables")
        c("namespace {")
        # Forward declarations of every table record.
        for t in s.order:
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
        if s.root is not None:
            c("extern const QelXsdParticle Elem_%s%d;" % (c_ident(s.root[0]), s.root[2]))
        c("}  // namespace")
        c()
        # Groups first: their element lists are the parts of the sequence
        # nodes that hold them.
        for t in s.order:
            if isinstance(t, Complex) and t.kind == "group":
                self.complex_tables(t)
        for t in s.order:
            if isinstance(t, Complex) and t.kind != "group":
                self.complex_tables(t)
            if isinstance(t, Choice):
                self.choice_tables(t)
        if s.root is not None:
            self.root_tables()

    def storage(self, m):
        return vector_type(m.type) if m.repeated else ctype(m.type)

    def wrappers(self, m, parent, modify_body):
        """C, M, D (and I, A, IDel for repeated) wrappers of a node."""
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
        c(modify_body)
        c("    return true;")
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
            c("    // A failed copy drops the item; the document goes on.")
            c("    QelVector_%sPushBack(static_cast<%s*>(vector), static_cast<const %s*>(item));" % (it, st, it))
            c("    return true;")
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
        f = c_ident(m.name)
        M = cap(m.name)
        k = vkind(m.type)
        T = t.name
        if m.repeated:
            name = "Set%sWithString_" % M if k == "string" else "Set%s" % M
            return "    %s%s(p, v);" % (T, name)
        if not m.optional:
            if m.kind == "any":
                return "    QelStringAssign(&p->%s, v);" % f
            return "    (void)%s;" % assign(m.type, "&p->%s" % f, "v")
        if k == "string":
            return "    %sSet%sWithString_(p, v);" % (T, M)
        if k in ("scalar", "enum"):
            return "    %sSet%s(p, *v);" % (T, M)
        return "    %sSet%s(p, v);" % (T, M)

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
            self.particle("TypeInfoParts_%sPNode" % T, 3, "", 1, 1, t.sequence_id, 0, None, None,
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
                c("    %sSetBaseNoAttrs_(static_cast<%s*>(parent), static_cast<const %s*>(value));" % (T, T, B))
                c("    return true;")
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
        if k == "string":
            c("    %sSet%sAttributeWithString_(obj, text);" % (T, A))
        elif k == "enum":
            c("    %s value;" % a.type.name)
            c("    %sConvXml2C(&value, text);" % a.type.name)
            c("    %sSet%sAttribute(obj, value);" % (T, A))
        else:
            ct = ctype(a.type)
            c("    %s value = %s{};" % (ct, ct))
            c("    %s(&value, text);" % SCALAR_CONV[ct])
            c("    %sSet%sAttribute(obj, value);" % (T, A))
        c("    return true;")
        c("}")

    def choice_tables(self, t):
        c = self.c
        C = t.name
        c("// ---- tables of the alternatives of %s" % C)
        for i, m in enumerate(t.alternatives, 1):
            X = cap(m.name)
            k = vkind(m.type)
            if m.repeated:
                body = "    %sSet%s%s(p, v);" % (C, X, "WithString_" if k == "string" else "")
            elif k == "string":
                body = "    %sSet%sWithString_(p, v);" % (C, X)
            elif k in ("scalar", "enum"):
                body = "    %sSet%s(p, *v);" % (C, X)
            else:
                body = "    %sSet%s(p, v);" % (C, X)
            self.wrappers(m, C, body)
            self.particle(self.elem_record(m), 5, m.tag, m.lo, m.hi, m.id, 1 if m.kind == "any" else 0,
                          typeinfo_ref(m.type), m.short, None, 0, self.fns(m))
        c("const QelXsdParticle* const TypeInfoAlternatives_%s[%d] = {%s};" % (
            C, len(t.alternatives), ", ".join("&" + self.elem_record(a) for a in t.alternatives)))
        c()

    def root_tables(self):
        c = self.c
        el, tname, n = self.s.root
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

    def source(self):
        head = Out()
        head("// Generated by Tools/XsdGen/xsdgen.py from the %s schema. Do not edit." % self.s.vocabulary)
        head("#include \"%s.h\"" % self.base_name)
        head()
        head("#include <cstring>")
        head()
        head("#include \"SDK/Qel/Utils/QelVectorT.h\"")
        head()
        for name in self.vector_types:
            head("QEL_VECTOR_DEFINE(%s)" % name)
        head()
        return head.text() + self.c.text()


def allocator_name():
    return "allocator"


def vector_type_prefix():
    return "QelVector_"


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("schema")
    parser.add_argument("--out-dir", required=True)
    parser.add_argument("--name")
    parser.add_argument("--import-dir", action="append", default=[])
    args = parser.parse_args(argv)
    base = args.name or os.path.splitext(os.path.basename(args.schema))[0]
    try:
        schema = parse_schema(args.schema, args.import_dir)
        prepare(schema)
        gen = Generator(schema, base)
        gen.emit()
        gen.tables()
        header, source = gen.h.text(), gen.source()
    except SchemaError as e:
        sys.stderr.write("xsdgen: %s\n" % e)
        return 1
    os.makedirs(args.out_dir, exist_ok=True)
    for ext, text in (("h", header), ("cpp", source)):
        path = os.path.join(args.out_dir, "%s.%s" % (base, ext))
        # Rewrite only on change so that dependants are not rebuilt needlessly.
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                if f.read() == text:
                    continue
        with open(path, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
