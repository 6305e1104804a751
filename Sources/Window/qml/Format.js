// Texts and mappings the window derives from the state.
.pragma library

// Halves away from zero, as the readouts round.
function roundHalfAway(x) {
    return x < 0 ? -Math.round(-x) : Math.round(x)
}

// Whole kHz of a rate in Hz, integer division (96000 -> 96).
function kHz(rate) {
    return Math.trunc(rate / 1000)
}

function percent(fraction) {
    return roundHalfAway(fraction * 100)
}

function adapterSummary(sampleRate, amplitude, reversed) {
    return kHz(sampleRate) + " kHz stereo · " + percent(amplitude) + "% amplitude · TRS MIDI "
            + (reversed ? "Type A" : "Type B")
}

const pitchClasses = ["C", "C♯", "D", "D♯", "E", "F", "F♯", "G", "G♯", "A", "A♯", "B"]

function noteName(n) {
    return n + " (" + pitchClasses[n % 12] + (Math.floor(n / 12) - 1) + ")"
}

// Index of the level nearest to `amplitude`; the lower index wins a tie.
function amplitudeStep(amplitude, levels) {
    if (levels.length < 2)
        return 0
    let best = 0
    for (let i = 1; i < levels.length; ++i) {
        if (Math.abs(levels[i] - amplitude) < Math.abs(levels[best] - amplitude))
            best = i
    }
    return best
}

// The level for slider position p: rounded, clamped to the ladder.
function levelAt(p, levels) {
    const index = Math.min(Math.max(roundHalfAway(p), 0), levels.length - 1)
    return levels[index]
}

// Entries "1" to "16" of the channel pickers.
function channelNames() {
    const names = []
    for (let c = 1; c <= 16; ++c)
        names.push(String(c))
    return names
}

function noteNames() {
    const names = []
    for (let n = 0; n < 128; ++n)
        names.push(noteName(n))
    return names
}
