"""Stage 2: resolves type names and extension chains across imports and
numbers the particles and attributes (node ids)."""
from .model import *  # noqa: F401,F403


def vkind_of_builtin(name):
    # A document version is held as a 32-bit number, unsigned or signed.
    return name in BUILTINS and BUILTINS[name][0] in ("QelUint", "QelInt")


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
    for root in schema.roots:
        rt = lookup(root[1], "root")
        if not isinstance(rt, Complex) or rt.kind == "group":
            raise SchemaError("root type must be complex")
        if root[1] in schema.root_versions and not any(
                a.name == "version" and vkind_of_builtin(a.type_name) for a in rt.attributes):
            raise SchemaError("root %s: version= needs a 32-bit number attribute \"version\"" % root[0])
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
    for root in schema.roots:
        note(root[2])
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
    schema.roots = [r if r[2] is not None else (r[0], r[1], fresh()) for r in schema.roots]


# ---------------------------------------------------------------- value kinds
