# Where the native style puts the archiving box, the button and the log of the 700x600
# window under Wine, for the scripts that click them. Sourced.
export VELLAKO_E2E_ARCHIVING_AT=${VELLAKO_E2E_ARCHIVING_AT:-33 233}
export VELLAKO_E2E_BUTTON_AT=${VELLAKO_E2E_BUTTON_AT:-350 562}
export VELLAKO_E2E_LOG_AT=${VELLAKO_E2E_LOG_AT:-350 400}
