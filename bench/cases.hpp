// The benchmark cases, one group per file. Each group registers its operations beside their
// floors and can first show that both sides leave the same files behind, so that a floor is known
// to do the library's work and not less.
#ifndef QELMTLS_BENCH_CASES_HPP
#define QELMTLS_BENCH_CASES_HPP

#include <string>

namespace bench {

void register_context_cases();
void register_store_cases();
void register_framework_cases();
void register_render_reload_cases();
void register_check_cases();
void register_template_parse_cases();
// 32 endpoints probed as check does, beside one of them: floor is the one.
void register_probe_queue_cases();

// False, with what differs in problem, when a floor's result is not the library's.
bool check_context_floors(std::string& problem);
bool check_store_floors(std::string& problem);
bool check_framework_floors(std::string& problem);
bool check_render_reload_floors(std::string& problem);
bool check_check_floors(std::string& problem);

}  // namespace bench

#endif
