"""Schema code generator: reads a schema description (README.md), resolves its
types and imports, and emits the C++ records, operations and parser tables.
Stages: reader, resolver, declarations, definitions, tables; model and
cexpr hold what they share."""
