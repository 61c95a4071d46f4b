# Text statistics: split lines into words, strip and lower them, count with a Counter and a dict.
from collections import Counter

base = [
    'The quick brown fox jumps over the lazy dog, again and again.',
    'A journey of 1000 miles begins with a single step.',
    'To be, or not to be: that is the question.',
    'All that glitters is not gold; all who wander are not lost.',
    'It was the best of times, it was the worst of times.',
]
lines = []
for i in range(12000):
    lines.append(base[i % 5] + ' word' + str(i % 37) + ' Extra.')
words = Counter()
freq = {}
letters = 0
for line in lines:
    for w in line.split():
        w = w.strip('.,;:').lower()
        if w.isalpha():
            words[w] += 1
            freq[w] = freq.get(w, 0) + 1
            letters += len(w)
print(words.most_common(6), len(freq), letters)
