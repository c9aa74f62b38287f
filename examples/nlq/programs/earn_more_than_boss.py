boss, report = Employee.ref(), Employee.ref()
result = where(boss.manages(report), report.salary > boss.salary).select(report.name, report.salary, boss.name.alias("manager")).to_dict()
