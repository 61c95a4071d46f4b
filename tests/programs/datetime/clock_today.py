from datetime import date
print('asking')
print(date.today())
