// Every descriptor the libraries and devprobe open is close-on-exec: a host that starts a program
// while a decode or a capture runs must not hand it our files. This scans their sources for calls
// that would open one without the flag, since no test that does not fork at that moment would see it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The folders scanned, below the source tree.
const char* const kFolders[] = {"common", "imagelib", "nist", "qv_camera_lib", "qvfv_sdk", "veinalg", "tools/devprobe"};

// Folders whose sources may open a descriptor without the flag, and why.
struct Allowed {
    const char* folder;
    const char* why;
};
const Allowed kAllowed[] = {
    {"veinalg/tablegen/", "programs run by hand to write the committed tables; they start no other program"},
};

// How a call must ask for close-on-exec: the argument (from 0) that holds it and the flag, a mode
// string with 'e' (flag "e"), or never (flag null: the call has no way to ask for it).
struct Rule {
    const char* name;
    int arg;
    const char* flag;
};
const Rule kRules[] = {
    {"fopen", 1, "e"},
    {"freopen", 1, "e"},
    {"popen", 1, "e"},
    {"open", 1, "O_CLOEXEC"},
    {"open64", 1, "O_CLOEXEC"},
    {"openat", 2, "O_CLOEXEC"},
    {"pipe2", 1, "O_CLOEXEC"},
    {"socket", 1, "SOCK_CLOEXEC"},
    {"socketpair", 1, "SOCK_CLOEXEC"},
    {"accept4", 3, "SOCK_CLOEXEC"},
    {"dup3", 2, "O_CLOEXEC"},
    {"memfd_create", 1, "MFD_CLOEXEC"},
    {"epoll_create1", 0, "EPOLL_CLOEXEC"},
    {"eventfd", 1, "EFD_CLOEXEC"},
    {"inotify_init1", 0, "IN_CLOEXEC"},
    {"timerfd_create", 1, "TFD_CLOEXEC"},
    {"signalfd", 2, "SFD_CLOEXEC"},
    {"mkostemp", 1, "O_CLOEXEC"},
    {"pipe", 0, nullptr},
    {"dup", 0, nullptr},
    {"dup2", 0, nullptr},
    {"creat", 0, nullptr},
    {"accept", 0, nullptr},
    {"epoll_create", 0, nullptr},
    {"inotify_init", 0, nullptr},
    {"mkstemp", 0, nullptr},
    // Library calls that open a path themselves, without the flag.
    {"TIFFOpen", 0, nullptr},
    {"opj_stream_create_default_file_stream", 0, nullptr},
    {"opj_stream_create_file_stream", 0, nullptr},
    // The C++ streams open their files without the flag.
    {"ifstream", 0, nullptr},
    {"ofstream", 0, nullptr},
    {"fstream", 0, nullptr},
};

bool IsWord(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// True when a string or character literal starts at i (a quote after a digit separates digits).
bool LiteralAt(const std::string& s, size_t i) {
    return s[i] == '"' || (s[i] == '\'' && !(i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1]))));
}

// The index just past the literal that starts at i (or the end of its line, for a broken one).
size_t PastLiteral(const std::string& s, size_t i) {
    const char q = s[i++];
    while (i < s.size() && s[i] != q && s[i] != '\n') i += s[i] == '\\' ? 2 : 1;
    return std::min(i + 1, s.size());
}

// The source with every comment blanked (line breaks kept); string and character literals stay.
std::string WithoutComments(const std::string& s) {
    std::string out = s;
    for (size_t i = 0; i < s.size();) {
        if (LiteralAt(s, i)) {
            i = PastLiteral(s, i);
        } else if (s.compare(i, 2, "//") == 0) {
            while (i < s.size() && s[i] != '\n') out[i++] = ' ';
        } else if (s.compare(i, 2, "/*") == 0) {
            const size_t close = s.find("*/", i + 2);
            const size_t end = close == std::string::npos ? s.size() : close + 2;
            for (; i < end; ++i)
                if (s[i] != '\n') out[i] = ' ';
        } else {
            ++i;
        }
    }
    return out;
}

std::string Trimmed(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\n");
    return b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of(" \t\n") - b + 1);
}

// The top-level arguments of the call whose '(' is at `open`; false when it does not close.
bool Arguments(const std::string& s, size_t open, std::vector<std::string>* args) {
    int depth = 0;
    std::string cur;
    for (size_t i = open; i < s.size(); ++i) {
        const char c = s[i];
        if (LiteralAt(s, i)) {
            const size_t end = PastLiteral(s, i);
            cur += s.substr(i, end - i);
            i = end - 1;
            continue;
        }
        if (c == '(' || c == '[' || c == '{') {
            if (depth++ == 0) continue;
        } else if (c == ')' || c == ']' || c == '}') {
            if (--depth == 0) {
                args->push_back(Trimmed(cur));
                return true;
            }
        } else if (c == ',' && depth == 1) {
            args->push_back(Trimmed(cur));
            cur.clear();
            continue;
        }
        cur += c;
    }
    return false;
}

// The string literals of an expression, without their quotes.
std::vector<std::string> Literals(const std::string& e) {
    std::vector<std::string> out;
    for (size_t i = 0; i < e.size(); ++i) {
        if (e[i] == '\'') {
            for (++i; i < e.size() && e[i] != '\''; i += e[i] == '\\' ? 2 : 1) {}
        } else if (e[i] == '"') {
            const size_t start = ++i;
            while (i < e.size() && e[i] != '"') i += e[i] == '\\' ? 2 : 1;
            out.push_back(e.substr(start, i - start));
        }
    }
    return out;
}

bool HasWord(const std::string& text, const std::string& word) {
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const size_t end = at + word.size();
        if ((at == 0 || !IsWord(text[at - 1])) && (end == text.size() || !IsWord(text[end]))) return true;
    }
    return false;
}

// True when the flags expression names the flag, or a variable of the file whose value does
// ("const int base = O_WRONLY | O_CLOEXEC;" ... "open(path, base | O_CREAT)").
bool AsksFlag(const std::string& expr, const std::string& flag, const std::string& file) {
    if (HasWord(expr, flag)) return true;
    for (size_t i = 0; i < expr.size();) {
        if (!IsWord(expr[i]) || std::isdigit(static_cast<unsigned char>(expr[i]))) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < expr.size() && IsWord(expr[end])) ++end;
        const std::string name = expr.substr(i, end - i);
        i = end;
        for (size_t at = file.find(name); at != std::string::npos; at = file.find(name, at + 1)) {
            size_t j = at + name.size();
            if ((at > 0 && IsWord(file[at - 1])) || (j < file.size() && IsWord(file[j]))) continue;
            while (j < file.size() && file[j] == ' ') ++j;
            if (j >= file.size() || file[j] != '=' || file.compare(j, 2, "==") == 0) continue;
            const size_t stop = file.find(';', j);
            if (HasWord(file.substr(j, stop == std::string::npos ? std::string::npos : stop - j), flag)) return true;
        }
    }
    return false;
}

// One line per call in `source` that opens a descriptor without close-on-exec: "<line>: <call>".
std::vector<std::string> Findings(const std::string& source) {
    const std::string s = WithoutComments(source);
    std::vector<std::string> found;
    for (size_t i = 0; i < s.size();) {
        if (LiteralAt(s, i)) {
            i = PastLiteral(s, i);
            continue;
        }
        if (!IsWord(s[i]) || (i > 0 && IsWord(s[i - 1]))) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < s.size() && IsWord(s[end])) ++end;
        const std::string name = s.substr(i, end - i);
        const size_t start = i;
        i = end;
        const Rule* rule = nullptr;
        for (const Rule& r : kRules)
            if (name == r.name) rule = &r;
        if (rule == nullptr) continue;
        // A member (x.open, p->dup) or another scope's function (Camera::open) is not the call;
        // std:: and the global scope are.
        size_t b = start;
        while (b > 0 && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\n')) --b;
        if (b > 0 && s[b - 1] == '.') continue;
        if (b > 1 && s[b - 2] == '-' && s[b - 1] == '>') continue;
        if (b > 1 && s[b - 2] == ':' && s[b - 1] == ':') {
            size_t q = b - 2;
            while (q > 0 && IsWord(s[q - 1])) --q;
            const std::string scope = s.substr(q, b - 2 - q);
            if (!scope.empty() && scope != "std") continue;
        }
        const int line = 1 + static_cast<int>(std::count(s.begin(), s.begin() + static_cast<long>(start), '\n'));
        size_t p = end;
        while (p < s.size() && (s[p] == ' ' || s[p] == '\n')) ++p;
        // The C++ streams count as std::ifstream and the like, not in an #include line.
        const bool stream = name.find("fstream") != std::string::npos;
        if (stream && !(b > 4 && s.compare(b - 5, 5, "std::") == 0)) continue;
        if (!stream && (p >= s.size() || s[p] != '(')) continue;  // not a call
        const std::string where = std::to_string(line) + ": " + name;
        if (rule->flag == nullptr) {
            found.push_back(where + (stream ? " opens its file without close-on-exec"
                                            : " opens without close-on-exec and cannot ask for it"));
            continue;
        }
        std::vector<std::string> args;
        if (!Arguments(s, p, &args) || args.size() <= static_cast<size_t>(rule->arg)) {
            found.push_back(where + ": no flags argument");
            continue;
        }
        const std::string& arg = args[static_cast<size_t>(rule->arg)];
        if (std::string(rule->flag) == "e") {
            const std::vector<std::string> modes = Literals(arg);
            const bool ok = !modes.empty() && std::all_of(modes.begin(), modes.end(), [](const std::string& m) {
                return m.find('e') != std::string::npos;
            });
            if (!ok) found.push_back(where + ": mode " + arg + " without 'e'");
        } else if (!AsksFlag(arg, rule->flag, s)) {
            found.push_back(where + ": flags " + arg + " without " + rule->flag);
        }
    }
    return found;
}

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(CloseOnExec, EveryLibrarySourceOpensItsDescriptorsCloseOnExec) {
    const fs::path root = SOURCE_DIR;
    int files = 0;
    std::vector<std::string> all;
    for (const char* folder : kFolders) {
        ASSERT_TRUE(fs::is_directory(root / folder)) << folder;
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const fs::path& p = entry.path();
            if (!entry.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".h")) continue;
            const std::string rel = p.lexically_relative(root).generic_string();
            const bool allowed = std::any_of(std::begin(kAllowed), std::end(kAllowed),
                                             [&](const Allowed& a) { return rel.rfind(a.folder, 0) == 0; });
            if (allowed) continue;
            ++files;
            for (const std::string& f : Findings(ReadFile(p))) all.push_back(rel + ":" + f);
        }
    }
    EXPECT_GT(files, 50) << "the scan found the sources";
    for (const std::string& f : all) ADD_FAILURE() << f;
}

// The check itself, on planted calls: each line gives a finding or none.
TEST(CloseOnExec, TheCheckFindsEveryFormAndPassesTheFlaggedOnes) {
    struct Case {
        const char* code;
        bool finding;
    };
    const Case cases[] = {
        {"FILE* f = fopen(path, \"rb\");", true},
        {"FILE* f = std::fopen(path, append ? \"abe\" : \"wb\");", true},
        {"FILE* f = fopen(path, mode);", true},
        {"FILE* p = popen(cmd, \"r\");", true},
        {"int fd = open(path, O_RDONLY);", true},
        {"int fd = ::open(path,\n    O_RDWR | O_NONBLOCK);", true},
        {"int fd = openat(dir, name, O_RDONLY);", true},
        {"pipe2(fds, 0);", true},
        {"int s = socket(AF_UNIX, SOCK_STREAM, 0);", true},
        {"int c = accept4(s, nullptr, nullptr, 0);", true},
        {"dup3(a, b, 0);", true},
        {"int m = memfd_create(\"x\", 0);", true},
        {"int e = epoll_create1(0);", true},
        {"if (pipe(fds) != 0) return;", true},
        {"int d = dup(fd);", true},
        {"dup2(fd, 1);", true},
        {"stream = opj_stream_create_default_file_stream(path, OPJ_TRUE);", true},
        {"std::ifstream in(path);", true},
        {"FILE* f = fopen(path, \"rbe\");", false},
        {"FILE* f = std::fopen(path, append ? \"abe\" : \"wbe\");", false},
        {"FILE* p = popen(cmd, \"re\");", false},
        {"int fd = open(path, O_RDONLY | O_CLOEXEC);", false},
        {"int fd = openat(dir, name, O_RDONLY | O_CLOEXEC, 0600);", false},
        {"const int base = O_WRONLY | O_CLOEXEC;\nint fd = open(path.c_str(), base | O_CREAT, 0600);", false},
        {"pipe2(fds, O_CLOEXEC);", false},
        {"int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);", false},
        {"int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);", false},
        {"dup3(a, b, O_CLOEXEC);", false},
        {"int m = memfd_create(\"x\", MFD_CLOEXEC);", false},
        {"int e = epoll_create1(EPOLL_CLOEXEC);", false},
        {"// fopen(path, \"rb\") would leak", false},
        {"/* dup2(fd, 1) */ int x = 0;", false},
        {"log(\"open(path, O_RDONLY) failed\");", false},
        {"cam.open(path); f->dup(); Camera::pipe(x);", false},
        {"uint64_t n = 1'000; int fd = open(path, O_RDONLY);", true},
        {"posix_spawn_file_actions_adddup2(&fa, fd, 1);", false},
        {"int V4L2Camera::Open(const char* path);", false},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> f = Findings(c.code);
        EXPECT_EQ(!f.empty(), c.finding) << c.code << (f.empty() ? std::string() : "\n  " + f[0]);
    }
}

// The planted fixture file, as the scan of the tree reads it.
TEST(CloseOnExec, APlantedFopenWithoutTheFlagIsFound) {
    const std::vector<std::string> f = Findings(ReadFile(fs::path(SOURCE_DIR) / "tests/build/cloexec_planted.cpp.in"));
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0], "6: fopen: mode \"rb\" without 'e'");
}

}  // namespace
