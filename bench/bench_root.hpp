// The scratch root the benchmarks work in: the library's directories under the compiled-in prefix,
// the host files the library reads (DH parameters, a template, a reloader program) and the data
// store and service files each case starts from.
#ifndef QELMTLS_BENCH_BENCH_ROOT_HPP
#define QELMTLS_BENCH_BENCH_ROOT_HPP

#include <map>
#include <string>

#include <json/value.h>

namespace bench {

// Creates the directories and the host files. False (with a message on stderr) when the prefix is
// empty or a file cannot be made.
bool prepare_root();

std::string template_path();
std::string reloader_program_path();

// Names of the services that fill a data store of a given size, and of those a join call adds.
std::string stored_service_name(int index);
std::string joining_service_name(int index);

// A data store of count services whose levels cycle through 1, 2, 3 and 0 (following the default
// level 2). stored_service_name(level - 1) therefore has the effective level given.
Json::Value stored_services_document(int count);
// The registration config that joins (and leaves) joining_service_name(0 .. count-1), each with a
// template and a reloader.
Json::Value registration_config(int count);

// Removes every file of the library's directories (descriptors, links, rendered files, reloaders,
// leftovers of interrupted writes) and the data store.
void clear_library_files();
// Plain writes, for setting a case up: not durable until flush_to_disk().
bool write_plain(const std::string& path, const std::string& text);
bool link_plain(const std::string& target, const std::string& path);
// Commits every pending write of the file system, so that a timed run does not pay for the set-up's.
void flush_to_disk();

// The library's files as they are now: path -> content (files) or "-> target" (links).
std::map<std::string, std::string> library_files();
// The first file that differs between two such snapshots, with both contents; empty when none does.
std::string first_difference(const std::map<std::string, std::string>& library,
                             const std::map<std::string, std::string>& floor);

}  // namespace bench

#endif
