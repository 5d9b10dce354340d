#pragma once
// The profile file: applications ("[name]") holding key=value lines. Every
// read opens and closes the file; nothing is cached.

#include <cstddef>
#include <string>
#include <string_view>

namespace brimlet {

inline constexpr const char* kAppName = "Brimlet";
inline constexpr const char* kPasswordApp = "PasswordValue";

// The process-wide profile path (program directory + "brimlet.ini").
void set_profile_path(std::string path);
const std::string& profile_path();

// Looks `key` up in `application` (both without regard to case). The buffer
// is not emptied first: when nothing matches, its text stays; the default is
// used only for an empty buffer. Values are cut to capacity - 1 characters.
// Returns the length of the buffer's text.
std::size_t read_profile_value(std::string_view application, std::string_view key,
                               std::string_view default_value, std::string& buffer,
                               std::size_t capacity, const std::string& file_name);
// read_profile_value on the profile path with an empty default; true when
// the buffer then holds a non-empty text.
bool profile_get(std::string_view application, std::string_view key, std::string& buffer,
                std::size_t capacity);

// Rewrites the profile with one value set, replaced or (empty value) deleted,
// under an exclusive lock on "<profile>.lock" so concurrent rewrites keep
// every update. The new file replaces the old by rename and keeps its
// owner, group and mode (a profile of another user that cannot be given
// back to that user is rewritten in place). True on success, false on
// failure (also for a profile that is not a text file); the old file is kept whole
// on failure. A profile that holds a password afterwards and that group or
// others could read becomes mode 0600 (`made_private` then true).
bool write_profile_value(std::string_view application, std::string_view key,
                         std::string_view value, const std::string& file_name, bool* made_private = nullptr);
// write_profile_value on the profile path; 0 on success, else writes the
// "Error writing variable:" lines (say_text) and returns 30. `shown_value` replaces the
// value in those lines (passwords are never shown).
int profile_put(std::string_view application, std::string_view key, std::string_view value,
                std::string_view shown_value, bool* made_private = nullptr);
int profile_put(std::string_view application, std::string_view key, std::string_view value);

}  // namespace brimlet
