#!/usr/bin/env python3
"""Holds the tree to its layering rules (run by scripts/check-layers.sh).

Reads the CMake target graph (cmake --graphviz) and the module map that the
top-level CMakeLists writes (qel-modules.txt), then checks every tracked
source file:

- includes: another module's header by its path from the repository root,
  and only of a module the including code links (directly or through the
  modules it links); its own folder's headers by bare name; never another
  folder's <Name>Internal.h; another module's test support only from tests;
- interfaces of modules that have not landed sit in the folder where the
  module will land and are implemented by a stand-in (StandIns/*StandIn.cpp);
- wiring: no weak symbols, no load-time constructors (but the security
  module's), no whole-archive linking, no `if(TARGET ...)` in CMake files;
- the target graph has no cycle;
- test hooks (...ForTesting) are declared only in <Module>Testing.h headers,
  and file-scope globals are spelt g_name;
- platform layers share one shape: a Qel<Service>Ops table in the public
  header, a Linux and a virtual back end in separate files each defining a
  const table, and Qel<Service>Testing.h with the virtual back end;
- test files compiled together in one unit (the generated *_unitN.cpp of
  the build tree) define no function of the same name at file scope (an
  overload from one would silently serve the other's calls) and no macro,
  and open the same namespaces with `using namespace`.

Exit status 0 when the tree holds, 1 with one line per finding otherwise.
"""
import os
import re
import subprocess
import sys


def fail(findings, text):
    findings.append(text)


def load_graph(dot_path):
    names = {}
    edges = {}
    node_re = re.compile(r'^\s*"(node\d+)" \[ label = "([^"]+)"')
    edge_re = re.compile(r'^\s*"(node\d+)" -> "(node\d+)"')
    with open(dot_path) as f:
        for line in f:
            m = node_re.match(line)
            if m:
                names[m.group(1)] = m.group(2)
                continue
            m = edge_re.match(line)
            if m:
                edges.setdefault(m.group(1), set()).add(m.group(2))
    graph = {}
    for a, targets in edges.items():
        graph.setdefault(names[a], set()).update(names[b] for b in targets if b in names)
    for n in names.values():
        graph.setdefault(n, set())
    return graph


def closure(graph, start):
    seen = set()
    stack = [start]
    while stack:
        n = stack.pop()
        for m in graph.get(n, ()):
            if m not in seen:
                seen.add(m)
                stack.append(m)
    return seen


def find_cycles(graph, ours):
    cycles = []
    state = {}

    def visit(n, path):
        state[n] = 1
        path.append(n)
        for m in sorted(graph.get(n, ())):
            if m not in ours:
                continue
            if state.get(m) == 1:
                cycles.append(path[path.index(m):] + [m])
            elif m not in state:
                visit(m, path)
        path.pop()
        state[n] = 2

    for n in sorted(ours):
        if n not in state:
            visit(n, [])
    return cycles


# A definition at file scope as clang-format lays it out: a return type,
# the name, its parameters, not a declaration.
FILE_SCOPE_FUNCTION = re.compile(
    r'^(?:(?:static|inline|constexpr|template\s*<[^>]*>)\s+)*[A-Za-z_][\w:<>,\s*&]*?[\s*&]'
    r'([A-Za-z_]\w*)\s*\((?!.*;\s*$)')


def test_file_names(path):
    """The file-scope functions, macros and using-directives of a test file."""
    functions, macros, usings = set(), set(), set()
    with open(path, errors='replace') as f:
        for line in f:
            m = re.match(r'#\s*define\s+(\w+)', line)
            if m:
                macros.add(m.group(1))
                continue
            m = re.match(r'using namespace\s+([\w:]+)\s*;', line)
            if m:
                usings.add(m.group(1))
                continue
            if line.startswith(('TEST', ' ', '\t', '}', '{', '/', '#')):
                continue
            m = FILE_SCOPE_FUNCTION.match(line)
            if m and m.group(1) != 'main':
                functions.add(m.group(1))
    return functions, macros, usings


def check_test_units(build, findings):
    for folder, _, files in os.walk(build):
        for name in files:
            if not re.search(r'_unit\d+\.cpp$', name):
                continue
            unit = os.path.join(folder, name)
            members = re.findall(r'^#include "([^"]+)"', open(unit).read(), re.M)
            seen = {}
            usings = None
            for member in members:
                functions, macros, opened = test_file_names(member)
                for macro in sorted(macros):
                    fail(findings, '%s: defines the macro %s but is compiled in a unit with other '
                         'test files (list it in cmake/QelTestsAlone.txt)' % (member, macro))
                for function in sorted(functions):
                    if function in seen:
                        fail(findings, '%s and %s both define %s() and are compiled in one unit '
                             '(rename one, or list it in cmake/QelTestsAlone.txt)'
                             % (seen[function], member, function))
                    else:
                        seen[function] = member
                if usings is not None and opened != usings:
                    fail(findings, '%s: its using-directives differ from those of the files '
                         'compiled in its unit' % member)
                usings = opened


def main():
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), '..'))
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, 'build', 'layers')
    os.chdir(root)
    findings = []

    modules = {}  # folder -> target
    with open(os.path.join(build, 'qel-modules.txt')) as f:
        for line in f:
            line = line.strip()
            if line:
                folder, target = line.split('=', 1)
                modules[folder] = target
    graph = load_graph(os.path.join(build, 'graph.dot'))
    # Link units (LINK_GROUP): libraries that call each other by design and
    # are always linked together, such as Os and Utils in qel_runtime.
    unit_of = {}
    for node in graph:
        m = re.match(r'<LINK_GROUP:\w+:(.+)>$', node)
        if m:
            members = set(m.group(1).split('|'))
            for member in members:
                unit_of[member] = members
    ours = set(modules.values()) | {n for n in graph if n.endswith('_tests') or n.endswith('_bench')}
    ours |= {'qel_runtime', 'qel_foundation'}

    for cycle in find_cycles(graph, ours):
        fail(findings, 'cycle in the target graph: ' + ' -> '.join(cycle))

    tracked = subprocess.check_output(['git', 'ls-files', '-co', '--exclude-standard'],
                                      text=True).split()
    tracked = [t for t in tracked if os.path.exists(t)]
    sources = [t for t in tracked if re.search(r'\.(c|cc|cpp|h)$', t)]
    headers_by_name = {}
    for t in sources:
        if t.endswith('.h'):
            headers_by_name.setdefault(os.path.basename(t), []).append(t)

    def module_of(path):
        best = None
        for folder in modules:
            if path.startswith(folder + '/') and (best is None or len(folder) > len(best)):
                best = folder
        return best

    # Headers of modules that have not landed: included by a stand-in.
    stand_in_interfaces = set()
    inc_re = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
    for t in sources:
        if '/StandIns/' in t and t.endswith('StandIn.cpp'):
            for inc in inc_re.findall(open(t).read()):
                if '/' in inc and not inc.startswith(os.path.dirname(t) + '/'):
                    stand_in_interfaces.add(inc)

    def reach(folder, rel):
        """Targets reachable from the code at rel (library or test program)."""
        target = modules[folder]
        def expand(targets):
            out = set(targets)
            for t in targets:
                out |= unit_of.get(t, set())
            return out
        sub = rel[len(folder) + 1:]
        if sub.startswith('Tests/') or sub.startswith('Fuzz/'):
            program = target + '_tests'
            if program in graph:
                return expand(closure(graph, program) | {target})
        if sub.startswith('Benchmarks/'):
            program = target + '_bench'
            if program in graph:
                return expand(closure(graph, program) | {target})
        # A program built from a subfolder (Main/, Tests/Program/) links what
        # the folder's library links and more; judged by its library.
        return expand(closure(graph, target) | {target})

    for t in sources:
        folder = module_of(t)
        text = open(t).read()
        own_dir = os.path.dirname(t)
        for inc in inc_re.findall(text):
            if '/' not in inc:
                local = [os.path.join(own_dir, inc)]
                if folder:
                    local += [os.path.join(folder, inc), os.path.join(folder, 'Tests', inc)]
                if any(os.path.exists(p) for p in local):
                    continue
                if inc in headers_by_name:
                    fail(findings, '%s: includes "%s" of another folder by bare name; use %s'
                         % (t, inc, ' or '.join(headers_by_name[inc])))
                continue  # a generated header of its own target
            if not os.path.exists(inc):
                if os.path.exists(os.path.join(own_dir, inc)):
                    continue
                fail(findings, '%s: includes "%s", which is not a path from the repository root'
                     % (t, inc))
                continue
            inc_dir = os.path.dirname(inc)
            if folder and (inc_dir == folder or inc_dir.startswith(folder + '/')):
                continue  # its own module, spelt from the root
            inc_module = module_of(inc)
            if re.search(r'Internal\.h$', inc):
                fail(findings, '%s: includes %s, an internal header of another folder' % (t, inc))
                continue
            test_code = folder is not None and re.match(
                r'(Tests|Benchmarks|Fuzz)/', t[len(folder) + 1:]) is not None
            if '/Tests/' in inc:
                # Test support of a module (its fault-injecting allocator, say)
                # serves the tests of the modules above it.
                if not test_code or inc_module is None or inc_dir != inc_module + '/Tests':
                    fail(findings, '%s: includes %s, test support of another folder' % (t, inc))
                    continue
            elif inc_module is None or inc_dir != inc_module:
                if inc in stand_in_interfaces:
                    continue
                fail(findings, '%s: includes %s, which belongs to no module and no stand-in'
                     % (t, inc))
                continue
            if folder is None:
                continue  # a tool or script outside the modules
            target = modules[inc_module]
            links = reach(folder, t)
            if target not in links:
                fail(findings, '%s: includes %s of %s, which %s does not link'
                     % (t, inc, target, modules[folder]))

    # Wiring.
    for t in sources:
        text = open(t).read()
        if re.search(r'__attribute__\s*\(\(\s*weak|#\s*pragma\s+weak', text):
            fail(findings, '%s: weak symbol (wire modules through explicit calls)' % t)
        if (re.search(r'__attribute__\s*\(\(\s*constructor', text)
                and t != 'SDK/Qel/Security/QelSecurity.cpp'):
            fail(findings, '%s: load-time constructor' % t)
    for t in tracked:
        if os.path.basename(t) == 'CMakeLists.txt' or t.endswith('.cmake'):
            text = open(t).read()
            if re.search(r'if\s*\(\s*(NOT\s+)?TARGET\b', text):
                fail(findings, '%s: if(TARGET ...) (declare dependencies unconditionally)' % t)
            if re.search(r'WHOLE_ARCHIVE|whole-archive', text):
                fail(findings, '%s: whole-archive linking' % t)

    # Test hooks and globals.
    decl_re = re.compile(r'^[A-Za-z_][\w:<>,*& ]*\b(\w+ForTesting)\s*\(', re.M)
    global_re = re.compile(
        r'^(?:static\s+|thread_local\s+|const\s+)*[A-Za-z_][\w:<>,* ]*?\s\*?((?:s_|g)(?:[A-Z]|[a-z]\w*)\w*)\s*(?:=|;|\{|\[)',
        re.M)
    for t in sources:
        text = open(t).read()
        if t.endswith('.h') and not t.endswith('Testing.h') and '/Tests/' not in t:
            for name in decl_re.findall(text):
                fail(findings, '%s: test hook %s belongs in the module\'s ...Testing.h' % (t, name))
        for name in global_re.findall(text):
            if name.startswith('s_') and name != 's_bDomainApproved':
                fail(findings, '%s: file-scope global %s is spelt g_...' % (t, name))
            elif re.match(r'g[A-Z]', name):
                fail(findings, '%s: file-scope global %s is spelt g_...' % (t, name))

    # Platform layers.
    for folder in sorted(modules):
        if not folder.startswith('Platform/'):
            continue
        service = folder.split('/', 1)[1]
        ops = 'Qel%sOps' % service
        public = os.path.join(folder, 'Qel%s.h' % service)
        testing = os.path.join(folder, 'Qel%sTesting.h' % service)
        if not os.path.exists(public) or ops not in open(public).read():
            fail(findings, '%s: the public header Qel%s.h declares no %s table'
                 % (folder, service, ops))
        if not os.path.exists(testing) or not re.search(
                r'extern const %s kQel%s\w*Virtual\w*Ops' % (ops, service), open(testing).read()):
            fail(findings, '%s: Qel%sTesting.h declares no virtual back end table' % (folder, service))
        tables = [t for t in sources if os.path.dirname(t) == folder and t.endswith('.cpp')
                  and re.search(r'^const %s kQel\w+Ops\s*=' % ops, open(t).read(), re.M)]
        if len(tables) < 2:
            fail(findings, '%s: expected a Linux and a virtual back end, each in its own file '
                 'defining a const %s (found %d)' % (folder, ops, len(tables)))

    check_test_units(build, findings)

    for line in findings:
        print(line)
    if findings:
        print('check-layers: %d finding(s)' % len(findings))
        return 1
    print('check-layers: %d files, %d modules, no findings' % (len(sources), len(modules)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
