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

# The hands are the keyboard's, as a user without a mouse has them: Tab and Shift+Tab walk
# the window's focus chain, Space ticks the focused box or presses the focused button, and
# Ctrl+A Ctrl+C copy the focused log view. No step aims at a place on the screen, so the
# steps hold whatever face and size the window's texts come out in.
keys() { xdotool key --clearmodifiers "$@"; }

# copy_focused TENTHS: prints the focused control's text as Ctrl+A Ctrl+C copy it, or
# nothing when the control copies nothing (a box, a button) within TENTHS tenths of a
# second. The clipboard first holds a mark of the script's own, so an old copy is not taken
# for a new one.
copy_focused() {
    local mark="nothing copied $RANDOM$RANDOM" text
    # xclip stays behind to serve the mark; it must not hold the test's output open.
    printf '%s' "$mark" | xclip -i -selection clipboard >/dev/null 2>&1
    keys ctrl+a ctrl+c
    for _ in $(seq "$1"); do
        sleep 0.1
        text=$(timeout 5 xclip -o -selection clipboard 2>/dev/null) || text=
        if [ -n "$text" ] && [ "$text" != "$mark" ]; then
            printf '%s\n' "$text"
            return 0
        fi
    done
}

# Prints the log as a user copies it: Tab along the chain to the log view, the one control
# that copies text, select all, copy. A copy counts when it comes back twice running, so
# that a late one from before the last Tab is not taken for the focused control's. Each
# round of the chain (eight controls) without one waits twice as long for the copy, for a
# machine so busy that a second is not enough.
copy_log() {
    local text tenths=10 step
    for step in $(seq 24); do
        if [ -n "$(copy_focused $tenths)" ] && text=$(copy_focused $tenths) && [ -n "$text" ]; then
            printf '%s\n' "$text"
            return 0
        fi
        keys Tab
        [ $((step % 8)) -ne 0 ] || tenths=$((tenths * 2))
    done
    echo "FAIL: Tab never reached the log view" >&2
    return 1
}
focus_log() { copy_log >/dev/null; }

# The chain, in the order the window makes its controls: the Desktop and Downloads boxes,
# the own-folder box (its field and button are off until it is ticked), the archiving box,
# the preview box, the log view, then the action button and the restore button. The steps
# start from the log view and go back to it.
# A missing or disabled control shifts the chain, and the step lands on a neighbour whose
# effect the caller's checks tell apart: the restore instead of a run, the own-folder box
# instead of the archiving box (which stops the run for want of a path).
toggle_archiving() {
    focus_log
    keys shift+Tab shift+Tab space Tab Tab
}

# During the run focus is on the stop button (the restore button's other face), and after it
# on the pressed button again: from either, Shift+Tab lands on the log view.
press_action_button() {
    focus_log
    keys Tab space shift+Tab
}

# Presses the action button and waits for the run's own first line, which a restore, a
# refusal or a press that hit nothing does not write.
start_run() {
    press_action_button
    wait_for_log "🚀 Запуск Vellako" 30 || { echo "FAIL: the button did not start a run"; return 1; }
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

# Asks the window to close, the way a window manager does for the close button, and sets
# $closed_at (date +%s%N) to when the request that took effect was sent. Under Xvfb on a
# loaded machine a request was seen to go unanswered: the program never got it (no close
# event reached the window), the window stayed mapped, and a second request closed it at
# once. So while the window stays mapped 5 s it is asked again, as a user clicks again; a
# program that takes its time to end after a close has unmapped its window by then.
close_window() {
    local try
    for try in 1 2 3; do
        closed_at=$(date +%s%N)
        /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/close_window.py" "$window"
        for _ in $(seq 100); do
            window_shown || return 0
            sleep 0.05
        done
        echo "the window was still open 5 s after close request $try" >&2
    done
}
window_shown() { xwininfo -id "$window" 2>/dev/null | grep -q 'Map State: IsViewable'; }
