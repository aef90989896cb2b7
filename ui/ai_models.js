// Which of a provider's models the AI card offers, and which one a new connection starts with.

// Providers list embedding, speech and image models next to chat models; none of those can answer
// a job's question, so no picker offers them.
const NOT_CHAT_MODEL_WORDS = ['embed', 'tts', 'image', 'audio', 'whisper', 'dall-e', 'moderation', 'veo', 'imagen',
    'transcribe', 'realtime', 'search', 'computer-use', 'robotics'];

export function chatModels(list) {
    if (!Array.isArray(list))
        return [];
    return list.filter((id) => typeof id === 'string'
        && !NOT_CHAT_MODEL_WORDS.some((word) => id.toLowerCase().includes(word)));
}

const GEMINI_FLASH = /^gemini-(\d+)(?:\.(\d+))?-flash$/;

// The model a new connection starts with. Gemini's free tier is generous only for its flash
// models, so the newest flash model beats whatever the provider lists first.
export function pickModel(presetId, models) {
    if (presetId === 'gemini') {
        let best = null;
        for (const id of models) {
            const match = GEMINI_FLASH.exec(id);
            if (!match)
                continue;
            const version = [Number(match[1]), Number(match[2] ?? 0)];
            if (best === null || version[0] > best.version[0] || (version[0] === best.version[0] && version[1] > best.version[1]))
                best = { id, version };
        }
        if (best !== null)
            return best.id;
    }
    return models.length > 0 ? models[0] : null;
}
