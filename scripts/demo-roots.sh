# Sourced by scripts/demo and scripts/demo-messaging: the pieces of a daemon root they write
# (docs/formats.md, "Two devices by hand") and the bounded waits on what the programs print.

demo_service="com.vexlo.torvik"

# wait_for SECONDS PID COMMAND...: runs COMMAND every 0.1 s until it succeeds (0), PID ends (1)
# or SECONDS pass (1). PID may be empty.
wait_for() {
  local seconds=$1 pid=$2 rounds
  shift 2
  for ((rounds = seconds * 10; rounds > 0; rounds--)); do
    "$@" && return 0
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      "$@" && return 0
      return 1
    fi
    sleep 0.1
  done
  return 1
}

# has_line FILE TEXT: FILE has a line with TEXT in it.
has_line() { [ -f "$1" ] && grep -qF -- "$2" "$1"; }

# write_push_server_conf ROOT PORT: halvixd connects to hvx-pushd on 127.0.0.1:PORT.
write_push_server_conf() {
  mkdir -p "$1/conf"
  cat >"$1/conf/push-server.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>host</key>
	<string>127.0.0.1</string>
	<key>port</key>
	<integer>$2</integer>
</dict>
</plist>
PLIST
}

# write_server_bags ROOT DIRECTORYD STATE: both bags of the running hvx-directoryd on STATE.
write_server_bags() {
  mkdir -p "$1/conf"
  "$2" --state "$3" admin bag 0 >"$1/conf/server-bag.plist" &&
    "$2" --state "$3" admin bag 1 >"$1/conf/server-bag-messaging.plist"
}

# write_account_service_conf ROOT: no system account service on this host, so the Nimbro
# sign-in state stays unknown and a stored account is not signed out as a Nimbro account nobody
# signed in to. Kept when the root has one.
write_account_service_conf() {
  mkdir -p "$1/conf"
  [ -f "$1/conf/account-service.plist" ] || cat >"$1/conf/account-service.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>reachable</key><false/></dict></plist>
PLIST
}

# write_network_conf ROOT: NAT64 prefixes from the scripted provider, so that a demo's global
# links ask no resolver. Kept when the root has one.
write_network_conf() {
  mkdir -p "$1/conf"
  [ -f "$1/conf/network.plist" ] || cat >"$1/conf/network.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>NAT64PrefixDiscovery</key><string>scripted</string></dict></plist>
PLIST
}

# write_hvxctl_entitlements ROOT HVXCTL: a policy that lets the hvxctl program HVXCTL register,
# send (urgent priority too) and receive on the messaging service and ask for ID statuses (the
# built-in policy grants only programs beside halvixd).
write_hvxctl_entitlements() {
  mkdir -p "$1/conf"
  (umask 022 && cat >"$1/conf/entitlements.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>$(realpath "$2")</key>
	<dict><key>*</key><dict>
		<key>com.vexlo.private.hvx.registration</key><array><string>$demo_service</string></array>
		<key>com.vexlo.private.hvx.messaging</key><array><string>$demo_service</string></array>
		<key>com.vexlo.private.hvx.urgent-priority-messaging</key><array><string>$demo_service</string></array>
		<key>com.vexlo.private.hvx.id-query-cache</key><true/>
	</dict></dict>
</dict>
</plist>
PLIST
  )
}

# write_registration_delay_scale ROOT: with HVX_DEMO_REGISTRATION_DELAY_SCALE set (a decimal
# number above 0 and at most 1), the registration's coalescing delays on the root are cut to that
# share ("RegistrationCoalescingDelayScale" of "com.vexlo.registration"); the demo's tests set
# 0.05, so that a registration does not wait about 8 s on them. Unset, the daemon's own delays.
write_registration_delay_scale() {
  local scale=${HVX_DEMO_REGISTRATION_DELAY_SCALE:-}
  [ -n "$scale" ] || return 0
  if ! [[ "$scale" =~ ^(0?\.[0-9]+|1(\.0*)?)$ ]]; then
    echo "demo: HVX_DEMO_REGISTRATION_DELAY_SCALE must be a number above 0 and at most 1, not '$scale'" >&2
    return 1
  fi
  (umask 077 && cat >"$1/prefs/com.vexlo.registration.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>RegistrationCoalescingDelayScale</key><real>$scale</real>
</dict>
</plist>
PLIST
  )
}

# write_stored_account ROOT UNIQUE-ID LOGIN PROFILE-ID: a Vexlo ID account of the messaging
# service, enabled, with its login as a validated alias (without one it is not usable for
# sending). halvixd asks for its password once (a prompt) and then registers it.
write_stored_account() {
  mkdir -p "$1/prefs" && chmod 700 "$1/prefs"
  write_registration_delay_scale "$1"
  (umask 077 && cat >"$1/prefs/com.vexlo.hvx.service.$demo_service.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>Accounts</key>
	<dict>
		<key>$2</key>
		<dict>
			<key>AccountType</key><integer>1</integer>
			<key>LoginAs</key><string>$3</string>
			<key>AuthorizationID</key><string>$4</string>
			<key>Aliases</key>
			<array><dict><key>Alias</key><string>$3</string><key>AliasStatus</key><integer>3</integer></dict></array>
		</dict>
	</dict>
	<key>EnabledAccounts</key>
	<array><string>$2</string></array>
</dict>
</plist>
PLIST
  )
}

# account_field KEY LOGIN: the KEY ("profile-id", "self-handle") of LOGIN's account in the
# property list on standard input (an add-account answer or the admin accounts list).
account_field() {
  python3 -c '
import plistlib, sys
key, login = sys.argv[1], sys.argv[2]
answer = plistlib.loads(sys.stdin.buffer.read())
for account in answer.get("accounts", [answer]):
    if account.get("login", login) == login and account.get(key):
        print(account[key]); break' "$1" "$2"
}

# answer_password_prompt HVXCTL ROOT PASSWORD [SECONDS]: waits (bounded) for the daemon of ROOT
# to ask for a password and answers its first prompt with PASSWORD.
answer_password_prompt() {
  local prompt rounds
  for ((rounds = ${4:-60} * 10; rounds > 0; rounds--)); do
    prompt=$("$1" --root "$2" prompts 2>/dev/null | awk 'NF >= 3 { print $1; exit }' || true)
    if [ -n "$prompt" ]; then
      printf '%s\n' "$3" | "$1" --root "$2" answer-prompt "$prompt" >/dev/null 2>&1 && return 0
    fi
    sleep 0.1
  done
  return 1
}
