// The host table and the resolver files.
#include "platform/resolv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/addr.h"
#include "platform/file.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/utils.h"

namespace {

constexpr size_t MAX_HOSTS_ENTRY = 99;

// The buffer has room for the larger IPv6 form, so either family parses into it; only the verdict
// is used. inet_pton accepts nothing after the address, not even a space or line break.
bool valid_address(const char *text) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, text, buf) == 1 || inet_pton(AF_INET6, text, buf) == 1;
}

// Whether a word of the host table equals the entry; a missing table has none.
bool hosts_has_word(std::string_view entry) {
    std::string text = read_file(HOSTS_FILE, FILE_NOFOLLOW).value_or("");
    // Whole words are compared, so "router" is not found in "router.lan".
    for (std::string_view word : split_words(text, " \t\r\n"))
        if (word == entry) return true;
    return false;
}

}  // namespace

// Checks length and character set only. Refusing spaces, tabs and line breaks is what keeps an
// entry to one word on one line of the table.
bool valid_hostname(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    // The cast matters: isalnum is undefined for a negative char, which bytes above 127 become
    // where char is signed.
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'))
            return false;
    return true;
}

void append_hosts_entry(const char *name, const char *address, bool with_domain) {
    if (!name || !*name || !address || !*address) return;
    std::string entry = name;
    const char *domain = nvram_safe_get("lan_domain");
    // With lan_domain "lan", "router" becomes "router.lan".
    if (with_domain && *domain && entry != "localhost") entry += std::string(".") + domain;
    // An entry is at most 99 characters; a longer one is cut.
    if (entry.size() > MAX_HOSTS_ENTRY) entry.resize(MAX_HOSTS_ENTRY);
    // Checked after the domain is joined and the cut is made, so lan_domain is held to the same
    // rules as the name.
    if (!valid_hostname(entry) || !valid_address(address)) {
        qx_error("hosts", "skipping a host table entry that is not a plain name and address");
        return;
    }
    // The address plays no part in this test: a name already in the table keeps its line, even
    // when called with another address.
    if (hosts_has_word(entry)) return;
    append_file(HOSTS_FILE, std::string(address) + "\t" + entry + "\n", 0644);
}

void rebuild_hosts() {
    // Created afresh and exclusively: the entries are appended to our own file only.
    write_new_file(HOSTS_FILE, "", 0644);
    append_hosts_entry("localhost", "127.0.0.1", false);
    const char *name = nvram_safe_get("wan_hostname");
    if (!*name) name = nvram_safe_get("router_name");
    if (!*name) return;
    std::string ip = lan_address_in_use().ipaddr;
    append_hosts_entry(name, ip.c_str(), false);
    // With lan_domain empty this builds the same entry as the call before, and the duplicate check
    // drops it.
    append_hosts_entry(name, ip.c_str(), true);
}

std::vector<std::string> wan_dns_servers() {
    std::vector<std::string> servers;
    auto add = [&](std::string_view list) {
        for (std::string_view word : split_words(list, " \t\r\n,")) {
            std::string server(word);
            if (!sv_valid_ipaddr(server) || server == "0.0.0.0") continue;
            // A linear search keeps the order of first appearance: wan_dns "A B" and wan_get_dns
            // "B,C" give A, B, C.
            if (std::find(servers.begin(), servers.end(), server) == servers.end())
                servers.push_back(server);
        }
    };
    add(nvram_safe_get("wan_dns"));
    add(nvram_safe_get("wan_get_dns"));
    if (nvram_on("ipv6_enable")) {
        for (std::string_view word : split_words(nvram_safe_get("ipv6_get_dns"), " \t\r\n,")) {
            in6_addr a;
            std::string server(word);
            if (inet_pton(AF_INET6, server.c_str(), &a) == 1 &&
                std::find(servers.begin(), servers.end(), server) == servers.end())
                servers.push_back(server);
        }
    }
    return servers;
}

void dns_to_resolv() {
    std::string upstream;
    // Without servers the text stays empty, and the files are still written.
    for (const std::string &server : wan_dns_servers()) upstream += "nameserver " + server + "\n";
    if (write_file("/tmp/resolv.dnsmasq", upstream, 0644) != 0)
        qx_error("resolv", "cannot write /tmp/resolv.dnsmasq");
    // Both settings must be on. The upstream servers then stand only in resolv.dnsmasq, while
    // resolv.conf sends lookups to the local resolver.
    bool local = nvram_on("dnsmasq_enable") && nvram_on("dns_dnsmasq");
    if (write_file("/tmp/resolv.conf", local ? std::string("nameserver 127.0.0.1\n") : upstream,
                   0644) != 0)
        qx_error("resolv", "cannot write /tmp/resolv.conf");
}
