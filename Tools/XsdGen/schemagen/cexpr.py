"""C++ expressions shared by the emitting stages: value kinds, C types,
construct/copy/destruct/encode calls, and the output buffer."""
from .model import *  # noqa: F401,F403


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


def vector_encoder(t):
    """The encoder of a vector of t: the runtime's for built-in values, the
    generated QelVector<T>Encode for the schema's own types."""
    k = vkind(t)
    if k == "string":
        return "QelVectorQelStringEncode"
    if k == "buffer":
        return "QelVectorQelDataBufferEncode"
    if k == "scalar":
        return "QelVector%sEncode" % ctype(t)
    return "QelVector%sEncode" % t.name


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


def required_members(t, with_choices=False):
    """The members Construct takes: every required member but a single
    choice (built empty and set through its alternatives), unless the
    vocabulary asks for required choices too (option construct-choice). A
    required repeated choice is given as a vector that must not be empty."""
    return [
        m for m in t.members if not m.optional and (m.kind != "choice" or m.repeated or with_choices)
    ]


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


def allocator_name():
    return "allocator"


def vector_type_prefix():
    return "QelVector_"
