#pragma once
// Whether standard output carries retrieved data (LOCALFILE(con)): from
// then on nothing else may be written there, so the data stays byte for
// byte what was retrieved. Set by whoever first knows the console is a
// target; read by everything that writes text to the console.

namespace brimlet {

void reserve_stdout_for_data();
[[nodiscard]] bool stdout_is_data();

}  // namespace brimlet
