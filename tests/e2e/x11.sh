# Shared steps of the end-to-end scripts: a user's hands on the real window under Xvfb.
# Sourced; the caller sets -euo pipefail.

# Re-runs the calling script inside a fresh X server (any free display number).
ensure_x_server() {
    if [ -z "${VELLAKO_E2E_IN_XVFB:-}" ]; then
        export VELLAKO_E2E_IN_XVFB=1
        exec xvfb-run -a -s "-screen 0 1024x768x24" "$@"
    fi
}

# make_home: sets $home, the folder whose Desktop and Downloads the program offers, and
# $shown_home, that folder as the program writes it. Under Wine the caller names the Wine
# user's profile folder (VELLAKO_E2E_PROFILE, shown as VELLAKO_E2E_SHOWN_PROFILE); only its
# Desktop and Downloads are emptied and removed afterwards.
make_home() {
    if [ -n "${VELLAKO_E2E_PROFILE:-}" ]; then
        home=$VELLAKO_E2E_PROFILE
        shown_home=$VELLAKO_E2E_SHOWN_PROFILE
        rm -rf "$home/Desktop" "$home/Downloads"
        # The installer test keeps the sorted folders, to see that uninstalling leaves them.
        if [ -z "${VELLAKO_E2E_KEEP_HOME:-}" ]; then
            trap 'rm -rf "$home/Desktop" "$home/Downloads" "$home/program.log"' EXIT
        fi
    else
        home=$(mktemp -d /tmp/vellako-e2e.XXXXXX)
        shown_home=$home
        trap 'rm -rf "$home"' EXIT
    fi
    mkdir -p "$home/Desktop" "$home/Downloads"
}

# start_window PROGRAM [ARGS...]: starts the program and sets $app_pid and $window.
start_window() {
    # The default folders come from $home alone, not from the caller's own settings.
    env -u XDG_CONFIG_HOME HOME="$home" "$@" >"$home/program.log" 2>&1 &
    app_pid=$!
    window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Vellako - ' | head -n 1)
    [ -n "$window" ] || { echo "the window did not appear"; cat "$home/program.log"; exit 1; }
    # Under Wine the first window found can be replaced just after it shows (or be the last
    # one of a program still going away): take the newest, once it stays the same.
    local newest
    for _ in $(seq 40); do
        sleep 0.25
        newest=$(xdotool search --onlyvisible --name '^Vellako - ' | tail -n 1)
        [ -n "$newest" ] && [ "$newest" = "$window" ] && break
        [ -n "$newest" ] && window=$newest
    done
    xdotool windowfocus --sync "$window"
}

# click_at X Y: a left click at window coordinates.
click_at() {
    xdotool mousemove --window "$window" "$1" "$2" click 1
}

# The layout is fixed at 700x600: the button spans the bottom row, the archiving box sits in
# the third frame (see docs/screenshot.png).
# Under Wine the native style lays them out a little differently: the caller gives the spots.
press_action_button() { click_at ${VELLAKO_E2E_BUTTON_AT:-350 564}; }
toggle_archiving() { click_at ${VELLAKO_E2E_ARCHIVING_AT:-36 268}; }

# Prints the log as a user would copy it: click into it, select all, copy.
copy_log() {
    click_at ${VELLAKO_E2E_LOG_AT:-350 420}
    xdotool key --clearmodifiers ctrl+a ctrl+c
    timeout 5 xclip -o -selection clipboard 2>/dev/null || true
}

# wait_for_log TEXT SECONDS: waits until the copied log contains TEXT.
wait_for_log() {
    local deadline=$((SECONDS + $2))
    while [ $SECONDS -lt $deadline ]; do
        if copy_log | grep -qF -- "$1"; then
            return 0
        fi
        sleep 0.3
    done
    echo "the log never showed: $1"
    copy_log
    return 1
}

# Asks the window to close, the way a window manager does for the close button.
close_window() {
    /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/close_window.py" "$window"
}
