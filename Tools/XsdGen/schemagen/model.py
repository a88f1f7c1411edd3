"""The schema model: built-in types, types, members, attributes, and the
text helpers every stage uses."""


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


# Fields every record may hold besides its members.
RECORD_FIELDS = ("attributes", "presence", "allocator", "base")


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


class Restriction(Builtin):
    """A named restriction of a built-in type whose bounds are declared and
    never enforced: it is held, read and written as its base type."""

    def __init__(self, name, base, where, bounds):
        kind = BUILTINS[base][2] if base in BUILTINS else None
        if kind not in ("scalar", "string") or (kind == "string" and bounds != (None, None)):
            raise SchemaError("%s: a restriction narrows a built-in number or boolean, or names a text "
                              "type without bounds, not %s" % (where, base))
        Builtin.__init__(self, base)
        self.name = name
        self.where = where
        self.bounds = bounds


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
    def field(self):
        """The member's field in its record. A member named like one of the
        record's own fields (the attribute set, the presence word, the
        allocator, the base) gets a trailing underscore; its accessors keep
        the member's name."""
        name = c_ident(self.name)
        return name + "_" if name in RECORD_FIELDS else name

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
        # 0: the whole member sequence may be absent (an empty element is complete).
        self.sequence_min = options.get("sequence-min", 1)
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
        self.positions = 0  # alternatives and reserved positions so far
        self.ctype = name

    def add_alternative(self, m):
        self.positions += 1
        m.selector = self.positions
        self.alternatives.append(m)

    def reserve(self):
        """A position that no alternative takes: its selector is never set
        and names nothing, and the alternatives after it keep their numbers."""
        self.positions += 1

    def selected(self):
        """(selector, alternative) pairs in schema order."""
        return [(m.selector, m) for m in self.alternatives]


# The values each file option takes; the first is the default.
OPTION_VALUES = {
    "elem-name": ("keep", "lower-first"),
    "choice-text": ("keep", "lower-first"),
    "construct-choice": ("omit", "argument"),
    "construct-repeated": ("vector", "array"),
}


class Schema:
    def __init__(self):
        self.vocabulary = None
        self.namespace = ""
        self.nsprefix = ""
        self.options = {key: values[0] for key, values in OPTION_VALUES.items()}
        self.types = {}
        self.order = []
        self.roots = []  # (element, type name, id), one per root element
        self.root_versions = {}  # root type name -> the document version it writes
        self.imports = []  # (header base, Schema)
        self.restrictions = []  # Restriction, in file order

    def root_of(self, type_name):
        """The root entry whose type is type_name, or None."""
        for root in self.roots:
            if root[1] == type_name:
                return root
        return None

    def add(self, t):
        if t.name in self.types:
            raise SchemaError("%s: type %s defined twice" % (t.where, t.name))
        self.types[t.name] = t
        if isinstance(t, Restriction):
            self.restrictions.append(t)
        else:
            self.order.append(t)
