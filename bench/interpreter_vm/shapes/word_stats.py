# Word statistics: splitlines, split, strip of punctuation, lower, isalpha, a Counter and a
# dict of word lengths, most_common.
from collections import Counter

sentences = [
    'Stately, plump Buck Mulligan came from the stairhead, bearing a bowl.',
    'It was a bright cold day in April, and the clocks were striking thirteen.',
    'Call me Ishmael. Some years ago, never mind how long precisely, I went to sea.',
    'In a hole in the ground there lived a hobbit, not a nasty, dirty, wet hole.',
    'Happy families are all alike; every unhappy family is unhappy in its own way.',
    'The sky above the port was the color of television, tuned to a dead channel.',
]
parts = []
for i in range(6000):
    parts.append(sentences[i % 6] + ' Line ' + str(i) + ' of ' + str(i % 41) + 'th.')
text = '\n'.join(parts)
counts = Counter()
lengths = {}
for line in text.splitlines():
    for word in line.split():
        word = word.strip('.,;').lower()
        if not word.isalpha():
            continue
        counts[word] += 1
        n = len(word)
        lengths[n] = lengths.get(n, 0) + 1
common = counts.most_common(8)
print(common, sorted(lengths.items()), len(counts))
