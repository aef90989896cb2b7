// A card's own status command, read again and again (when drawn, on a timer, after each action):
// a reply overtaken by the reply of a later read is dropped, so the card never steps back to an
// older state.

// Gives read(): it calls `command` through `view` and hands the reply to `onReply`, unless a later
// read has answered first, or the failure text to `onFailure`. read() resolves once either ran.
export function latestReads(view, command, { onReply, onFailure }) {
    let reads = 0;
    let shown = 0;
    return function read() {
        const number = ++reads;
        return view.call(command).then((reply) => {
            if (number < shown)
                return;
            shown = number;
            onReply(reply);
        }, onFailure);
    };
}
