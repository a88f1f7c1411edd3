"""Stage 1: reads a schema file (and the files it imports) into the model."""
import os
import shlex

from .model import *  # noqa: F401,F403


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
                    if value not in OPTION_VALUES[key]:
                        raise SchemaError("%s: option %s takes %s" % (where, key, "|".join(OPTION_VALUES[key])))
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
                pos, opts = split_options(tokens[1:], where, {"id", "version"})
                if "version" in opts:
                    schema.root_versions[pos[1]] = int_option(opts, "version", where)
                if len(pos) != 2:
                    raise SchemaError("%s: root ELEMENT TYPE" % where)
                if any(r[0] == pos[0] or r[1] == pos[1] for r in schema.roots):
                    raise SchemaError("%s: root %s or its type %s given twice" % (where, pos[0], pos[1]))
                schema.roots.append((pos[0], pos[1], int_option(opts, "id", where)))
            elif word == "restriction":
                pos, opts = split_options(tokens[1:], where, {"min", "max"})
                if len(pos) != 2:
                    raise SchemaError("%s: restriction NAME BASE [min=N] [max=N]" % where)
                schema.add(Restriction(pos[0], pos[1], where, (opts.get("min"), opts.get("max"))))
            elif word == "enum":
                pos, opts = split_options(tokens[1:], where, {"restriction", "list"})
                current = Enum(pos[0], where, {k: int(v) for k, v in opts.items()})
                schema.add(current)
            elif word in ("complex", "simple"):
                pos, opts = split_options(tokens[1:], where, {"extends", "sequence", "attrset", "base", "sequence-min"})
                for key in ("sequence", "attrset", "base", "sequence-min"):
                    if key in opts:
                        opts[key] = int_option(opts, key, where)
                if opts.get("sequence-min", 1) not in (0, 1):
                    raise SchemaError("%s: sequence-min is 0 or 1" % where)
                current = Complex(pos[0], word, where, opts)
                if word == "simple" and not current.base_name:
                    raise SchemaError("%s: simple type needs extends=" % where)
                if word == "simple" and "sequence-min" in opts:
                    raise SchemaError("%s: a simple type has no member sequence" % where)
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
        if word == "reserved" and isinstance(current, Choice):
            if len(tokens) != 1:
                raise SchemaError("%s: reserved takes nothing" % where)
            current.reserve()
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
            if hi != 1:
                raise SchemaError("%s: a group member occurs at most once" % where)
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
            current.add_alternative(m)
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
