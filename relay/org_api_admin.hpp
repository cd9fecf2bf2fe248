// The operator's account and organisation commands on a relay data folder, the
// least a self-run relay needs:
//   od-relay admin --data DIR account add --handle H --email E --name N
//   od-relay admin --data DIR org add --number N --name NAME
//   od-relay admin --data DIR member add --org N --handle H [--admin]
//   od-relay admin --data DIR token add --handle H [--token T]
#pragma once

namespace relay {

bool is_admin_command(int argc, char** argv);
int run_admin_command(int argc, char** argv);
const char* admin_usage_text();

}  // namespace relay
