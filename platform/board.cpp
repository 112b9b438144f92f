// Board facts from the board file, LEDs and GPIO lines.
// Nothing here reads or drives real hardware beyond what the board file names.
#include <charconv>
#include <cstdio>

#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/utils.h"

namespace {

// Path, loaded flag and parsed pairs form one cache: lookup() fills it on first use and
// board_use_file() resets all three together, so edits to the file on disk go unseen until then.
std::string board_file = BOARD_FILE;
bool board_loaded = false;
std::vector<std::pair<std::string, std::string>> board_facts;

std::string read_text(const char *path) { return read_file(path).value_or(""); }

const std::string *lookup(std::string_view key) {
    // The flag is set before the read, so a missing file counts as an empty one and is not tried
    // again on each lookup.
    if (!board_loaded) {
        board_loaded = true;
        board_facts = board_parse(read_text(board_file.c_str()));
    }
    // Searched from the back so the last line with a key wins: "radios=1" followed by "radios=2"
    // gives 2. The pointer returned goes stale when board_use_file() clears the list.
    for (auto it = board_facts.rbegin(); it != board_facts.rend(); ++it)
        if (it->first == key) return &it->second;
    return nullptr;
}

// A whole decimal number, or nothing.
bool board_number(std::string_view key, long &out) {
    const std::string *v = lookup(key);
    if (!v || v->empty()) return false;
    const char *end = v->data() + v->size();
    auto [p, ec] = std::from_chars(v->data(), end, out);
    // Demanding that parsing ends at the last character rejects "2x". A minus sign passes, so
    // callers check the range, and out may be changed even when the answer is false.
    return ec == std::errc() && p == end;
}

long meminfo(std::string_view field) {
    std::string text = read_text("/proc/meminfo");
    for (std::string_view line : split_words(text, "\n")) {
        if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':')
            continue;
        line.remove_prefix(field.size() + 1);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        // Parsing stops at the blank before the unit: "MemTotal: 1024 kB" gives 1048576. Without
        // digits the result stays 0.
        long kib = 0;
        std::from_chars(line.data(), line.data() + line.size(), kib);
        return kib * 1024;
    }
    return 0;
}

std::string gpio_value_path(int pin) {
    return board_get("gpio", "/sys/class/gpio") + "/gpio" + std::to_string(pin) + "/value";
}

}  // namespace

void board_use_file(const char *path) {
    board_file = path;
    board_loaded = false;
    board_facts.clear();
}

std::vector<std::pair<std::string, std::string>> board_parse(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> facts;
    for (std::string_view line : split_words(text, "\n")) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        size_t eq = line.find('=');
        // Only the first '=' splits, so "a=b=c" is key "a" with value "b=c". An empty value is
        // kept, an empty key is not.
        if (line.starts_with('#') || eq == std::string_view::npos || eq == 0) continue;
        facts.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return facts;
}

std::string board_get(std::string_view key, std::string_view def) {
    const std::string *v = lookup(key);
    return std::string(v ? std::string_view(*v) : def);
}

int getRouterBrand() {
    long n;
    return board_number("brand", n) ? int(n) : 0;
}

int getdevicecount() {
    long n;
    return board_number("radios", n) && n > 0 ? int(n) : 0;
}

int getlogicalcores() {
    long n;
    if (board_number("cpu_cores", n) && n > 0) return int(n);
    n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? int(n) : 1;
}

long getmemtotal() {
    long n;
    return board_number("mem_total", n) ? n : meminfo("MemTotal");
}

long getmemfree() {
    long n;
    return board_number("mem_free", n) ? n : meminfo("MemFree");
}

int getMTD(const char *partition) {
    long n;
    // Partition number 0 is valid, so "not found" has to be -1.
    return board_number("mtd." + std::string(partition), n) && n >= 0 ? int(n) : -1;
}

void led_control(int led, int action) {
    if (action != 0 && action != 1) return;
    const std::string *dir = lookup("led." + std::to_string(led));
    if (!dir || dir->empty()) return;
    writeproc((*dir + "/brightness").c_str(), action ? "1" : "0");
}

int set_gpio(int pin, int value) {
    if (pin < 0) return -1;
    return writeproc(gpio_value_path(pin).c_str(), value ? "1" : "0");
}

int get_gpio(int pin) {
    if (pin < 0) return -1;
    std::string text = read_text(gpio_value_path(pin).c_str());
    // Only the first character counts, so a newline after the digit does no harm.
    if (text.empty() || (text[0] != '0' && text[0] != '1')) return -1;
    return text[0] - '0';
}

void update_timezone() {
    std::string_view rule = nvram_safe_get("time_zone");
    // A POSIX rule is printable text without spaces; anything else would be a second line.
    bool plain = !rule.empty() && rule.size() < 64;
    // Bytes from 0x80 up fail whether char is signed (negative, below the blank) or unsigned
    // (above 126).
    for (char c : rule) plain = plain && c > ' ' && c < 127;
    std::string text = std::string(plain ? rule : "UTC0") + "\n";
    write_file("/tmp/TZ", text, 0644);
}
