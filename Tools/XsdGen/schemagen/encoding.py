"""Stage 4c: emits Encode of every record and the root operations."""
from .cexpr import *  # noqa: F401,F403
from .model import *  # noqa: F401,F403


class Encoding:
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
            f = m.field
            tag = self.tag_expr(m)
            guard = "if (%s) " % self.present(m) if m.optional else ""
            if m.kind == "any":
                if m.repeated:
                    c("    %sif (!QelXmlRawStringVectorEncode(&obj->%s, \"\", \"\", \"\", shortNames, out)) return false;"
                      % (guard, f))
                else:
                    c("    %sif (!QelXmlRawStringEncode(&obj->%s, \"\", \"\", \"\", shortNames, out)) return false;"
                      % (guard, f))
            elif m.kind == "group":
                # The group's elements are written in place, without a tag of its own.
                c("    %sif (!%sEncode(&obj->%s, \"\", \"\", \"\", shortNames, out)) return false;"
                  % (guard, m.type.name, f))
            elif m.kind == "choice":
                if m.repeated:
                    c("    %sif (!%s(&obj->%s, \"\", \"\", \"\", shortNames, out)) return false;"
                      % (guard, vector_encoder(m.type), f))
                else:
                    c("    %sif (!%sEncode(&obj->%s, \"\", \"\", \"\", shortNames, out)) return false;"
                      % (guard, m.type.name, f))
            elif m.repeated:
                c("    %sif (!%s(&obj->%s, %s, \"\", \"\", shortNames, out)) return false;"
                  % (guard, vector_encoder(m.type), f, tag))
            else:
                c("    %sif (!%s) return false;" % (guard, encode_call(m.type, "&obj->%s" % f, tag, "shortNames", "out")))
        c("    if (tagged && !QelXsdParserEncodeCloseTag(name, ns != nullptr && *ns ? prefix : \"\", out)) return false;")
        c("    return true;")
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
          "shortNames, out);" % (T, c_string(self.s.root_of(T)[0]), v, v))
        c("}")
        if T in self.s.root_versions:
            a = next(a for a in t.attributes if a.name == "version")
            ctype = BUILTINS[a.type_name][0]
            literal = "%d%s" % (self.s.root_versions[T], "u" if ctype == "QelUint" else "")
            c("%s %sGetVersionNumber() { return %s; }" % (ctype, T, literal))
            c("bool %sCheckVersion(const %s* root)" % (T, T))
            c("{")
            c("    // A document of another version, or without one, is not current.")
            present = "" if a.use == 1 else " && (root->attributes.presence & (1u << %d)) != 0" % a.bit
            c("    return root != nullptr%s && root->attributes.version == %s;" % (present, literal))
            c("}")

    # ------------------------------------------------------------ tables
