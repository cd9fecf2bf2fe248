// Session-crypto vectors from fixed inputs.
#pragma once

namespace cli_tools {

// --e2evektor: session-crypto vectors from fixed inputs, the same bytes every run.
int e2e_vectors();

}  // namespace cli_tools
